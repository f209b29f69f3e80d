#!/bin/sh
# Stages an installation the way a packager does, with
#     make install DESTDIR=<scratch> PREFIX=/usr
# for the Tcl of this build, and checks that every installed file lies below
# /usr where Tcl, man, pkg-config and a compiler look for it, that the library
# is a Release build without debug information named for its Tcl, that the
# package loads from there with a plain tclsh, and that
#     make uninstall DESTDIR=<scratch> PREFIX=/usr
# removes every file again, and every directory that the install made.
# usage: install-destdir.sh make srcdir installbuild tclconfig tclsh destdir cxx
set -eu
make=$1 src=$2 ibuild=$3 tclconfig=$4 tclsh=$5 destdir=$6 cxx=$7
prefix=/usr
root="$destdir$prefix"
fail() { echo "install-destdir: $*" >&2; rm -rf "$destdir"; exit 1; }
mk() {
    "$make" --no-print-directory -C "$src" "$@" INSTALL_BUILD="$ibuild" \
        TCL_CONFIG_SH="$tclconfig" DESTDIR="$destdir" PREFIX="$prefix" JOBS=2 \
        >"$destdir.log" 2>&1 || { cat "$destdir.log" >&2; fail "make $* failed"; }
}

rm -rf "$destdir"
mkdir -p "$destdir"
mk install

# Every file below the prefix.
outside=$(cd "$destdir" && find . -type f ! -path "./${prefix#/}/*")
[ -z "$outside" ] || fail "installed outside $prefix: $outside"
echo "installed below $prefix:"
(cd "$destdir" && find . -type f | sort | sed 's|^\./|  /|')

# The package directory: below <prefix>/lib, on the Tcl's package path when
# the Tcl has one below the prefix, else <prefix>/lib itself.
index=$(cd "$destdir" && find . -path '*/lanyx2.7.1/pkgIndex.tcl' | sed 's|^\.||')
[ "$(echo "$index" | wc -l)" = 1 ] && [ -n "$index" ] || fail "pkgIndex.tcl: '$index'"
pkgdir=$(dirname "$index")
parent=$(dirname "$pkgdir")
below=$(printf '%s\n' 'puts [join $tcl_pkgPath "\n"]' | "$tclsh" | grep "^$prefix/lib" || true)
if [ -n "$below" ]; then
    echo "$below" | grep -qx "$parent" || fail "$pkgdir is not below Tcl's package path ($below)"
else
    [ "$parent" = "$prefix/lib" ] || fail "$pkgdir is not below $prefix/lib"
fi
for f in "$prefix/include/lanyx/psstore.h" "$prefix/share/pkgconfig/lanyx.pc" \
         "$prefix/share/man/mann/lanyx.n" "$prefix/share/man/mann/tsv.n" \
         "$prefix/share/man/mann/tpool.n"; do
    [ -f "$destdir$f" ] || fail "missing $f"
done

# The library named for its Tcl, without debug information.
case $(echo 'puts [info tclversion]' | "$tclsh") in
    9.*) lib=libtcl9lanyx2.7.1.so ;;
    *) lib=liblanyx2.7.1.so ;;
esac
[ -f "$destdir$pkgdir/$lib" ] || fail "no $lib in $pkgdir"
libs="$destdir$pkgdir/$lib"
# The lmdb back-end, when built, beside it.
lmdbdir="$parent/lanyxlmdb2.7.1"
if [ -d "$destdir$lmdbdir" ]; then
    lmdblib=$(echo "$lib" | sed 's/lanyx/lanyxlmdb/')
    [ -f "$destdir$lmdbdir/$lmdblib" ] || fail "no $lmdblib in $lmdbdir"
    libs="$libs $destdir$lmdbdir/$lmdblib"
fi
for l in $libs; do
    if readelf -S "$l" | grep -q '\.debug_'; then
        fail "$(basename "$l") carries debug information"
    fi
done

# The package loads from the staged tree, found only through TCLLIBPATH.
got=$(echo 'puts [package require Lanyx]; puts [tsv::incr t n 41]' |
      TCLLIBPATH="$destdir$parent" "$tclsh" 2>&1) || fail "tclsh failed: $got"
[ "$got" = "2.7.1
41" ] || fail "package require Lanyx from $destdir$parent gave: $got"
echo "installed package loads: $(echo "$got" | head -1)"
if [ -d "$destdir$lmdbdir" ]; then
    got=$(echo 'puts [package require Lanyxlmdb]' | TCLLIBPATH="$destdir$parent" "$tclsh" 2>&1) ||
        fail "tclsh failed: $got"
    [ "$got" = "2.7.1" ] || fail "package require Lanyxlmdb from $destdir$parent gave: $got"
    echo "installed Lanyxlmdb loads: $got"
fi

# lanyx.pc names the installed header's directory and brings the flags of
# this build's Tcl, whichever tcl.pc pkg-config would find (its own
# directory is not on the search path here); lanyx-tcl<version>.pc is the
# same. With them the header compiles on its own, as C++ and as C.
export PKG_CONFIG_PATH="$root/share/pkgconfig"
incdir=$(pkg-config --variable=includedir lanyx) || fail "pkg-config lanyx failed"
[ "$incdir" = "$prefix/include" ] || fail "lanyx.pc includedir is $incdir"
cflags=$(pkg-config --cflags lanyx)
tclinc=$(. "$tclconfig" && echo "$TCL_INCLUDE_SPEC")
tclversion=$(. "$tclconfig" && echo "$TCL_VERSION")
case " $cflags " in
    *" $tclinc "*) ;;
    *) fail "lanyx.pc gives '$cflags', not this Tcl's $tclinc" ;;
esac
cmp -s "$root/share/pkgconfig/lanyx.pc" "$root/share/pkgconfig/lanyx-tcl$tclversion.pc" ||
    fail "no lanyx-tcl$tclversion.pc like lanyx.pc"
printf '#include <lanyx/psstore.h>\nstatic StoreBackend record;\nint main(void) { return record.link != 0; }\n' \
    > "$destdir/header.cpp"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -fsyntax-only -I"$root/include" $cflags "$destdir/header.cpp" ||
    fail "installed psstore.h does not compile with the flags of lanyx.pc"
# shellcheck disable=SC2086
"${CC:-cc}" -x c -std=c99 -fsyntax-only -I"$root/include" $cflags "$destdir/header.cpp" ||
    fail "installed psstore.h does not compile as C"
rm -f "$destdir/header.cpp"
echo "installed header compiles with: $cflags"

# The manual pages render.
if command -v groff >/dev/null 2>&1; then
    for page in lanyx tsv tpool; do
        lines=$(groff -man -Tutf8 "$root/share/man/mann/$page.n" 2>/dev/null | wc -l) || lines=0
        [ "$lines" -gt 50 ] || fail "$page.n renders to $lines lines"
    done
    echo "manual pages render"
fi

# make uninstall takes every file away again, and the directories that the
# install made.
mk uninstall
left=$(cd "$destdir" && find . -mindepth 1)
[ -z "$left" ] || fail "left after make uninstall: $left"
echo "make uninstall removed everything"
rm -rf "$destdir" "$destdir.log"
