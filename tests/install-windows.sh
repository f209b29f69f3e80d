#!/bin/sh
# Installs the Windows build below a scratch DESTDIR, as
#     DESTDIR=<destdir> cmake --install <build> --prefix /lanyx
# (what make install-windows does) and loads the package from there with the
# Windows tclsh under Wine, found only through TCLLIBPATH. With lmdb=1 the
# lmdb back-end, installed beside it, must load too.
# usage: install-windows.sh cmake builddir wine-run|- tclsh destdir ?lmdb?
# ("-": the tclsh runs as it is, in a native build)
set -eu
cmake=$1 build=$2 run=$3 tclsh=$4 destdir=$5 lmdb=${6:-0}
[ "$run" != - ] || run=""
fail() { echo "install-windows: $*" >&2; rm -rf "$destdir"; exit 1; }
rm -rf "$destdir"
DESTDIR="$destdir" "$cmake" --install "$build" --prefix /lanyx >/dev/null || fail "install failed"
echo "installed:"
(cd "$destdir" && find . -type f | sort | sed 's|^\./|  /|')
script="$destdir/load.tcl"
echo 'puts [package require Lanyx]; puts [tsv::incr t n 41]' > "$script"
if [ "$lmdb" = 1 ]; then
    echo 'puts [package require Lanyxlmdb]' >> "$script"
    want="2.7.1 41 2.7.1"
else
    want="2.7.1 41"
fi
got=$(TCLLIBPATH="$destdir/lanyx/lib" $run "$tclsh" "$script" 2>&1 | tr -d '\r') ||
    fail "tclsh failed: $got"
[ "$(echo $got)" = "$want" ] || fail "loading from $destdir/lanyx/lib gave: $got"
echo "installed package loads: $(echo $got)"
rm -rf "$destdir"
