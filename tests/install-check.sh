#!/bin/sh
# Installs the build into a scratch prefix and loads the package from there
# with a plain tclsh, found only through TCLLIBPATH.
# usage: install-check.sh cmake builddir tclsh prefix pkgdir
set -eu
cmake=$1 build=$2 tclsh=$3 prefix=$4 pkgdir=$5
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
got=$(echo 'puts [package require Lanyx]' | TCLLIBPATH="$prefix/$(dirname "$pkgdir")" "$tclsh")
rm -rf "$prefix"
if [ "$got" != "2.7.1" ]; then
    echo "package require Lanyx from $prefix gave: $got" >&2
    exit 1
fi
echo "installed package loads: $got"
