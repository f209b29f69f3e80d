#!/bin/sh
# Succeeds when the last ctest run in a build directory ran C++ unit tests;
# fails, saying why, when it ran none of them (without GoogleTest only the
# stand-in unit.not-built is there, and ctest skips it).
# usage: unit-ran.sh builddir
set -eu
log=$1/Testing/Temporary/LastTest.log
if [ ! -f "$log" ]; then
    echo "no ctest run in $1" >&2
    exit 1
fi
ran=$(grep -E '^[0-9]+/[0-9]+ Test: unit\.' "$log" | grep -vc ' unit\.not-built$' || true)
if [ "$ran" -eq 0 ]; then
    echo "the C++ unit tests did not run in $1 (GoogleTest missing? on Debian: apt-get install libgtest-dev)" >&2
    exit 1
fi
echo "$ran C++ unit tests ran in $1"
