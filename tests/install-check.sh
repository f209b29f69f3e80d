#!/bin/sh
# Installs the build into a scratch prefix and loads the package from there
# with a plain tclsh, found only through TCLLIBPATH; the build's
# uninstall.cmake, given that prefix, then leaves nothing there.
# With lmdb=1 the lmdb back-end package, installed beside it, must load too.
# usage: install-check.sh cmake builddir tclsh prefix pkgdir ?lmdb?
set -eu
cmake=$1 build=$2 tclsh=$3 prefix=$4 pkgdir=$5 lmdb=${6:-0}
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
got=$(echo 'puts [package require Lanyx]' | TCLLIBPATH="$prefix/$(dirname "$pkgdir")" "$tclsh")
if [ "$lmdb" = 1 ]; then
    back=$(echo 'puts [package require Lanyxlmdb]' | TCLLIBPATH="$prefix/$(dirname "$pkgdir")" "$tclsh" 2>&1) || true
fi
"$cmake" -DPREFIX="$prefix" -P "$build/uninstall.cmake" >/dev/null
if [ -e "$prefix" ]; then
    echo "left in $prefix after uninstall.cmake: $(cd "$prefix" && find . | sort)" >&2
    exit 1
fi
if [ "$got" != "2.7.1" ]; then
    echo "package require Lanyx from $prefix gave: $got" >&2
    exit 1
fi
echo "installed package loads: $got"
if [ "$lmdb" = 1 ]; then
    if [ "$back" != "2.7.1" ]; then
        echo "package require Lanyxlmdb from $prefix gave: $back" >&2
        exit 1
    fi
    echo "installed Lanyxlmdb loads: $back"
fi
