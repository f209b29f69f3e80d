# helpers.tcl --
#
#	Shared set-up of the test files: loads tcltest and the package from the
#	build directory, offers deadline-bounded waits, and ends the process with
#	a non-zero status when a case failed.

package require tcltest 2.2
namespace import -force ::tcltest::*

set lanyxLibDir [expr {[info exists env(LANYX_LIBDIR)]
    ? $env(LANYX_LIBDIR)
    : [file normalize [file join [file dirname [info script]] .. build]]}]
set ::auto_path [linsert $::auto_path 0 $lanyxLibDir]
package require Lanyx

# Scratch files (makeFile) go to a directory of this process's own.
set lanyxTmpDir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
    lanyx-test-[pid]]
file mkdir $lanyxTmpDir
configure -tmpdir $lanyxTmpDir

# waitFor expr ?ms? --
#	Serves events until expr (evaluated at global level) is true; fails with
#	an error after ms milliseconds, so that a fault never hangs the suite.
proc waitFor {expr {ms 5000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![uplevel #0 [list expr $expr]]} {
        if {[clock milliseconds] > $deadline} {
            return -code error "timed out after ${ms}ms waiting for: $expr"
        }
        after 5 [list set ::waitFor_tick 1]
        vwait ::waitFor_tick
    }
    return 1
}

# finish --
#	Prints the summary and exits non-zero when any case failed.
proc finish {} {
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    file delete -force $::lanyxTmpDir
    exit [expr {$failed > 0}]
}
