#!/bin/sh
# make uninstall removes what make install put in the place it is given
# (DESTDIR and PREFIX) and nothing else:
#  - an install to a prefix and a staged install (DESTDIR) are recorded
#    apart, and each uninstall takes away exactly its own, printing each file
#    and leaving none of the directories the install made;
#  - a plain uninstall after a staged install does not aim at the unstaged
#    paths, where a copy of the same files stands: it says that nothing was
#    installed there, removes nothing and fails; so does an uninstall where
#    nothing was ever installed, and a second uninstall of the same place;
#  - files of others in the same directories stay;
#  - installing twice to one place keeps one record, which the uninstall
#    empties.
# usage: install-uninstall.sh make srcdir installbuild tclconfig scratch
set -eu
make=$1 src=$2 ibuild=$3 tclconfig=$4 scratch=$5
fail() { echo "install-uninstall: $*" >&2; exit 1; }
# mk expect target args...: runs make, wants it to succeed (ok) or fail (no);
# its output is in $out.
mk() {
    expect=$1
    shift
    if "$make" --no-print-directory -C "$src" "$@" INSTALL_BUILD="$ibuild" \
            TCL_CONFIG_SH="$tclconfig" JOBS=2 >"$scratch/make.log" 2>&1; then rc=0; else rc=1; fi
    out=$(cat "$scratch/make.log")
    case $expect$rc in
        ok0|no1) ;;
        ok1) echo "$out" >&2; fail "make $* failed" ;;
        no0) echo "$out" >&2; fail "make $* succeeded" ;;
    esac
}
tree() { (cd "$1" 2>/dev/null && find . -mindepth 1 | sort); }

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"       # installed to directly
stage="$scratch/stage"         # the DESTDIR of a staged install ...
real="$scratch/real"           # ... whose PREFIX is real, where a copy stands
mkdir -p "$prefix/share/man/mann" "$stage"
echo keep >"$prefix/share/man/mann/other.n"

mk ok install PREFIX="$prefix"
mk ok install PREFIX="$prefix"
mk ok install DESTDIR="$stage" PREFIX="$real"
[ -n "$(tree "$stage$real")" ] || fail "the staged install put nothing in $stage$real"
# The copy "installed on the system" from the staged tree.
mkdir -p "$real"
cp -a "$stage$real/." "$real/"
copy=$(tree "$real")
staged=$(tree "$stage")

# Nothing was installed to $real itself: refused, nothing removed.
mk no uninstall PREFIX="$real"
echo "$out" | grep -q "nothing removed" || fail "uninstall PREFIX=$real said: $out"
echo "$out" | grep -q "DESTDIR=$stage PREFIX=$real" ||
    fail "the refusal does not name the recorded places: $out"
! echo "$out" | grep -q "Removed" || fail "uninstall PREFIX=$real removed: $out"
[ "$(tree "$real")" = "$copy" ] || fail "uninstall PREFIX=$real changed the copy"
[ "$(tree "$stage")" = "$staged" ] || fail "uninstall PREFIX=$real changed the staged tree"
echo "uninstall where nothing was installed: refused, nothing removed"
# Nor anywhere else this build never installed to.
mk no uninstall PREFIX="$scratch/never"
mk no uninstall DESTDIR="$scratch/never" PREFIX="$prefix"
[ "$(tree "$real")" = "$copy" ] && [ "$(tree "$stage")" = "$staged" ] ||
    fail "an uninstall of a place never installed to changed something"

# The install to the prefix, after the staged one: removed, and only it.
mk ok uninstall PREFIX="$prefix"
echo "$out" | grep -q "Removed: $prefix/lib/.*lanyx2.7.1.so" || fail "uninstall did not print the library: $out"
[ "$(tree "$prefix")" = "./share
./share/man
./share/man/mann
./share/man/mann/other.n" ] || fail "left in $prefix: $(tree "$prefix")"
mk no uninstall PREFIX="$prefix"
echo "$out" | grep -q "nothing removed" || fail "a second uninstall said: $out"
echo "uninstall PREFIX=...: removed its files and directories, kept the others' file; again: refused"

# The staged install: removed from the stage; the copy stays.
mk ok uninstall DESTDIR="$stage" PREFIX="$real"
[ -z "$(tree "$stage")" ] || fail "left in $stage: $(tree "$stage")"
[ "$(tree "$real")" = "$copy" ] || fail "uninstall DESTDIR=$stage changed $real"
echo "uninstall DESTDIR=... PREFIX=...: removed the staged files only"
ls "$ibuild/installed"/*.txt >/dev/null 2>&1 &&
    grep -l "^PREFIX=$scratch/" "$ibuild/installed"/*.txt &&
    fail "records of uninstalled places are left"
rm -rf "$scratch"
