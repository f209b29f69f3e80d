#!/bin/sh
# Configures the project in a scratch directory as if GoogleTest were not
# installed and checks that this is loud: a CMake warning, the stand-in test
# unit.not-built reported by ctest as not run, and unit-ran.sh (which CI
# runs after the tests) failing.
# usage: no-gtest-check.sh cmake ctest sourcedir scratchdir
set -eu
cmake=$1 ctest=$2 src=$3 dir=$4
fail() { echo "$*" >&2; rm -rf "$dir"; exit 1; }
rm -rf "$dir"
"$cmake" -S "$src" -B "$dir" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$dir.out" 2>"$dir.err" || fail "configure failed: $(cat "$dir.err")"
grep -q 'CMake Warning' "$dir.err" && grep -q 'GoogleTest not found' "$dir.err" \
    || fail "no warning about GoogleTest: $(cat "$dir.err")"
listed=$(cd "$dir" && "$ctest" -N -R '^unit\.' | grep -E 'Test +#' || true)
[ "$(echo "$listed" | grep -c .)" -eq 1 ] && echo "$listed" | grep -q ' unit\.not-built$' \
    || fail "unit tests listed without GoogleTest: $listed"
out=$(cd "$dir" && "$ctest" -R '^unit\.' 2>&1) || fail "ctest failed: $out"
echo "$out" | grep -Eq 'unit\.not-built \((Skipped|Not Run)' \
    || fail "unit.not-built not reported as not run: $out"
if sh "$src/tests/unit-ran.sh" "$dir" 2>/dev/null; then
    fail "unit-ran.sh accepted a run without unit tests"
fi
rm -rf "$dir" "$dir.out" "$dir.err"
echo "without GoogleTest: warned, unit.not-built not run, unit-ran.sh refuses"
