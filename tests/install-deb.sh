#!/bin/sh
# Installs the Debian packages that dpkg-buildpackage made, with
#     apt-get install ./*.deb
# checks that a plain tclsh loads Lanyx and Lanyxlmdb from where Debian's
# tclsh finds packages, that the manual pages, the header and lanyx.pc are
# where man, a compiler and pkg-config look, then removes the packages with
# apt-get purge and checks that none of their files is left. Run as root.
# usage: install-deb.sh dir-with-debs
set -eu
dir=$(cd "$1" && pwd)
fail() { echo "install-deb: $*" >&2; exit 1; }
# Left installed by an earlier run that stopped half-way: purged first.
left=$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 'tcl-lanyx*' 2>/dev/null |
       awk '$1 != "un" { print $2 }')
if [ -n "$left" ]; then
    echo "purging packages left installed: $(echo $left)"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y $left >/dev/null 2>&1 || fail "cannot purge $left"
fi
debs=$(ls "$dir"/*.deb)
# shellcheck disable=SC2086
(cd "$dir" && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    $(for d in $debs; do echo "./$(basename "$d")"; done)) >"$dir/apt-install.log" 2>&1 ||
    { cat "$dir/apt-install.log" >&2; fail "apt-get install failed"; }
installed=$(dpkg-query -W -f '${Package}\n' 'tcl-lanyx*' 2>/dev/null | sort)
echo "installed: $(echo $installed)"
files=$(for p in $installed; do dpkg -L "$p"; done | sort -u)

got=$(echo 'puts [package require Lanyx]; puts [tsv::incr t n 41]
    set t [lanyx::create]; puts [lanyx::send $t {expr {6 * 7}}]
    puts [file dirname [lindex [package ifneeded Lanyx 2.7.1] 1]]' | tclsh 2>&1) ||
    fail "package require Lanyx: $got"
echo "$got" | head -3 | tr '\n' ' ' | grep -qx '2.7.1 41 42 ' || fail "package require Lanyx gave: $got"
echo "tclsh loads Lanyx from $(echo "$got" | tail -1)"
got=$(echo 'puts [package require Lanyxlmdb]' | tclsh 2>&1) || fail "package require Lanyxlmdb: $got"
[ "$got" = 2.7.1 ] || fail "package require Lanyxlmdb gave: $got"
echo "tclsh loads Lanyxlmdb $got"
for page in lanyx tsv tpool; do
    where=$(man -w "$page" 2>/dev/null) || where=$(find /usr/share/man -name "$page.3tcl*")
    case $where in
        */man3/"$page".3tcl*) ;;
        *) fail "manual page $page: '$where'" ;;
    esac
done
echo "manual pages in section 3tcl"
cflags=$(pkg-config --cflags lanyx) || fail "pkg-config lanyx failed"
printf '#include <lanyx/psstore.h>\nstatic StoreBackend record;\nint main(void) { return record.link != 0; }\n' \
    >"$dir/header.cpp"
# shellcheck disable=SC2086
c++ -std=c++17 -fsyntax-only $cflags "$dir/header.cpp" || fail "psstore.h does not compile with: $cflags"
rm -f "$dir/header.cpp"
echo "psstore.h compiles with pkg-config --cflags lanyx: $cflags"

# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get purge -y $installed >"$dir/apt-purge.log" 2>&1 ||
    { cat "$dir/apt-purge.log" >&2; fail "apt-get purge failed"; }
for p in $installed; do
    ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p still installed after purge"
done
# Every file is gone; a directory may stay only while another package owns it.
left=""
for f in $files; do
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        [ "$f" = /. ] || dpkg -S "$f" >/dev/null 2>&1 || left="$left $f/"
    elif [ -e "$f" ] || [ -L "$f" ]; then
        left="$left $f"
    fi
done
[ -z "$left" ] || fail "left after apt-get purge:$left"
echo "apt-get purge left none of their $(echo "$files" | wc -l) paths"
got=$(echo 'puts [catch {package require Lanyx} m]:$m' | tclsh 2>&1)
[ "$got" = "1:can't find package Lanyx" ] || fail "package require Lanyx after purge gave: $got"
echo "removed: package require Lanyx fails again"
