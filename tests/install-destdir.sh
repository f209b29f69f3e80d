#!/bin/sh
# Stages an installation under a scratch DESTDIR, the way a packager does,
# checks that every installed file is where Tcl, man and a compiler look for
# it below the configured prefix, and loads the package from there with a
# plain tclsh.
# usage: install-destdir.sh cmake builddir tclsh destdir prefix pkgdir includedir mandir cxx tclincludedir
set -eu
cmake=$1 build=$2 tclsh=$3 destdir=$4 prefix=$5 pkgdir=$6 incdir=$7 mandir=$8 cxx=$9
shift 9
tclinc=$1
root="$destdir$prefix"
fail() { echo "install-destdir: $*" >&2; rm -rf "$destdir"; exit 1; }

rm -rf "$destdir"
DESTDIR="$destdir" "$cmake" --install "$build" >/dev/null

for f in "$pkgdir/pkgIndex.tcl" "$incdir/lanyx/psstore.h" \
         "$mandir/mann/lanyx.n" "$mandir/mann/tsv.n" "$mandir/mann/tpool.n"; do
    [ -f "$root/$f" ] || fail "missing $prefix/$f"
done
ls "$root/$pkgdir"/liblanyx*.so >/dev/null 2>&1 || fail "no library in $prefix/$pkgdir"
echo "installed below $destdir$prefix:"
(cd "$root" && find . -type f | sort | sed 's|^\./|  |')

# The package loads from the staged tree, found only through TCLLIBPATH.
got=$(echo 'puts [package require Lanyx]; puts [tsv::incr t n 41]' |
      TCLLIBPATH="$root/$(dirname "$pkgdir")" "$tclsh" 2>&1) ||
    fail "tclsh failed: $got"
[ "$got" = "2.7.1
41" ] || fail "package require Lanyx from $root gave: $got"
echo "installed package loads: $(echo "$got" | head -1)"

# The back-end header compiles on its own, with nothing but tcl.h beside it.
printf '#include <lanyx/psstore.h>\nstatic StoreBackend record;\nint main(void) { return record.link != 0; }\n' \
    > "$destdir/header.cpp"
"$cxx" -std=c++17 -fsyntax-only -I"$root/$incdir" -I"$tclinc" "$destdir/header.cpp" ||
    fail "installed psstore.h does not compile"
# Back-ends may be written in C as well.
"${CC:-cc}" -x c -std=c99 -fsyntax-only -I"$root/$incdir" -I"$tclinc" "$destdir/header.cpp" ||
    fail "installed psstore.h does not compile as C"
echo "installed header compiles"

# The manual pages render.
for page in lanyx tsv tpool; do
    lines=$(groff -man -Tutf8 "$root/$mandir/mann/$page.n" 2>/dev/null | wc -l) || lines=0
    if command -v groff >/dev/null 2>&1; then
        [ "$lines" -gt 50 ] || fail "$page.n renders to $lines lines"
    fi
done
echo "manual pages render"
rm -rf "$destdir"
