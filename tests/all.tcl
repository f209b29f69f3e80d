# all.tcl --
#
#	Runs the test files of this directory the tcltest way (runAllTests),
#	each in a tclsh of its own, and exits non-zero when a case failed or a
#	file ended with an error. tcltest's options select and shape the run;
#	the files load the package from LANYX_LIBDIR (default: build beside
#	tests/), as they do on their own:
#	    tclsh tests/all.tcl
#	    tclsh tests/all.tcl -notfile 'stress-*' -verbose e
#	    LANYX_LIBDIR=build-asan tclsh tests/all.tcl -file 'tsv-*' -match '*-1.*'

package require tcltest 2.2
namespace import -force ::tcltest::*

set testsDir [file dirname [file normalize [info script]]]
# One build directory for every file, whatever directory they run in, and
# this tclsh for the files and the tclsh processes they start.
set env(LANYX_LIBDIR) [file normalize [expr {[info exists env(LANYX_LIBDIR)]
    ? $env(LANYX_LIBDIR) : [file join $testsDir .. build]}]]
if {![info exists env(TCLSH)]} {
    set env(TCLSH) [info nameofexecutable]
}

configure -testdir $testsDir -singleproc 0
configure {*}$argv
exit [runAllTests]
