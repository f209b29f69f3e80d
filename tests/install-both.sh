#!/bin/sh
# Installs the Tcl 8.6 and the Tcl 9 build into one staged prefix, the
# default one, with
#     make install DESTDIR=<scratch> PREFIX=/usr/local TCL_CONFIG_SH=...
# once for each Tcl, and checks that they share one package directory and one
# pkgIndex.tcl (for /usr/local the directory that the system's Tcl 8.6
# searches, also for a Tcl 9 whose own path has nothing there), that each
# tclsh loads the library built for it from there, that each Tcl refuses the
# other's library cleanly, that lanyx.pc is the last install's and each
# build's lanyx-tcl<version>.pc its own, and that uninstalling one build
# leaves the other working (lanyx.pc its again) and uninstalling both leaves
# nothing.
# usage: install-both.sh make srcdir scratch tclconfig8 tclsh8 tclconfig9 tclsh9
set -eu
make=$1 src=$2 scratch=$3 config8=$4 tclsh8=$5 config9=$6 tclsh9=$7
prefix=/usr/local
destdir="$scratch/root"
fail() { echo "install-both: $*" >&2; rm -rf "$destdir"; exit 1; }
mk() {
    config=$1 ibuild=$2
    shift 2
    "$make" --no-print-directory -C "$src" "$@" INSTALL_BUILD="$ibuild" \
        TCL_CONFIG_SH="$config" DESTDIR="$destdir" PREFIX="$prefix" JOBS=2 \
        >"$scratch/make.log" 2>&1 || { cat "$scratch/make.log" >&2; fail "make $* failed"; }
}
# Loads the package with tclsh from the staged tree; prints Tcl's version and
# the file the package came from.
loads() {
    echo 'package require Lanyx
          puts "[info tclversion] [file tail [lindex [package ifneeded Lanyx 2.7.1] 1]]"
          puts [tsv::incr t n 41]' | TCLLIBPATH="$destdir$parent" "$1" 2>&1
}

rm -rf "$destdir"
mkdir -p "$destdir"
mk "$config8" "$scratch/build8" install
mk "$config9" "$scratch/build9" install

index=$(cd "$destdir" && find . -path '*/lanyx2.7.1/pkgIndex.tcl' | sed 's|^\.||')
[ "$(echo "$index" | wc -l)" = 1 ] && [ -n "$index" ] || fail "pkgIndex.tcl: '$index'"
pkgdir=$(dirname "$index")
parent=$(dirname "$pkgdir")
lib8="$destdir$pkgdir/liblanyx2.7.1.so"
lib9="$destdir$pkgdir/libtcl9lanyx2.7.1.so"
[ -f "$lib8" ] && [ -f "$lib9" ] || fail "not both libraries in $pkgdir: $(ls "$destdir$pkgdir")"
cmp -s "$destdir$index" "$scratch/build8/pkgIndex.tcl" || fail "the builds' indexes differ"
echo "both builds in $pkgdir, one pkgIndex.tcl"
# The lmdb back-end, when built, shares its directory the same way.
lmdbdir="$destdir$parent/lanyxlmdb2.7.1"
if [ -d "$lmdbdir" ]; then
    [ -f "$lmdbdir/liblanyxlmdb2.7.1.so" ] && [ -f "$lmdbdir/libtcl9lanyxlmdb2.7.1.so" ] ||
        fail "not both lmdb libraries in $lmdbdir: $(ls "$lmdbdir")"
    for tclsh in "$tclsh8" "$tclsh9"; do
        got=$(echo 'puts [package require Lanyxlmdb]' | TCLLIBPATH="$destdir$parent" "$tclsh" 2>&1) ||
            fail "$tclsh: $got"
        [ "$got" = "2.7.1" ] || fail "package require Lanyxlmdb with $tclsh gave: $got"
    done
    echo "both Tcls load Lanyxlmdb from $parent/lanyxlmdb2.7.1"
fi

got=$(loads "$tclsh8") || fail "tclsh 8.6 failed: $got"
[ "$got" = "8.6 liblanyx2.7.1.so
41" ] || fail "Tcl 8.6 from the shared tree gave: $got"
got=$(loads "$tclsh9") || fail "tclsh 9 failed: $got"
case $got in
    "9."*" libtcl9lanyx2.7.1.so
41") ;;
    *) fail "Tcl 9 from the shared tree gave: $got" ;;
esac
echo "each Tcl loads its own build"

# Each stub library refuses the other core: an error, not a crash.
for pair in "$tclsh8 $lib9" "$tclsh9 $lib8"; do
    set -- $pair
    got=$(echo "puts [catch {load $2 Lanyx} m]:\$m; puts [llength [info commands lanyx::*]]" |
          "$1" 2>&1) || fail "$1 died loading $2: $got"
    case $got in
        1:*"
0") ;;
        *) fail "$1 loading $2 gave: $got" ;;
    esac
    echo "$(basename "$1") refuses $(basename "$2"): $(echo "$got" | head -1 | cut -d: -f2-)"
done

# lanyx.pc: the Tcl 9 build's, installed last; each versioned one its own.
pcdir="$destdir$prefix/share/pkgconfig"
v8=$(. "$config8" && echo "$TCL_VERSION")
v9=$(. "$config9" && echo "$TCL_VERSION")
pcvar() { PKG_CONFIG_PATH="$pcdir" pkg-config --variable=tclversion "$1"; }
[ "$(pcvar lanyx)" = "$v9" ] && [ "$(pcvar "lanyx-tcl$v8")" = "$v8" ] &&
    [ "$(pcvar "lanyx-tcl$v9")" = "$v9" ] ||
    fail "lanyx.pc: $(pcvar lanyx), lanyx-tcl$v8.pc: $(pcvar "lanyx-tcl$v8"), lanyx-tcl$v9.pc: $(pcvar "lanyx-tcl$v9")"

# Uninstalling one build keeps what the other still needs.
mk "$config9" "$scratch/build9" uninstall
[ "$(pcvar lanyx)" = "$v8" ] || fail "lanyx.pc after the Tcl 9 uninstall is for Tcl $(pcvar lanyx)"
[ ! -e "$pcdir/lanyx-tcl$v9.pc" ] || fail "the Tcl 9 uninstall left lanyx-tcl$v9.pc"
[ ! -e "$lib9" ] || fail "make uninstall of the Tcl 9 build left its library"
got=$(loads "$tclsh8") || fail "tclsh 8.6 failed after the Tcl 9 uninstall: $got"
[ "$got" = "8.6 liblanyx2.7.1.so
41" ] || fail "Tcl 8.6 after the Tcl 9 uninstall gave: $got"
mk "$config8" "$scratch/build8" uninstall
left=$(cd "$destdir" && find . -mindepth 1)
[ -z "$left" ] || fail "left after both uninstalls: $left"
echo "uninstalling one keeps the other; both leave nothing"
rm -rf "$destdir"
