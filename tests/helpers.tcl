# helpers.tcl --
#
#	Shared set-up of the test files: loads tcltest and the package from the
#	build directory, takes tcltest's options from the command line, offers
#	deadline-bounded waits, and ends the process with a non-zero status when
#	a case failed.
#
#	The build directory is LANYX_LIBDIR, by default build beside tests/.
#	A file runs on its own or under all.tcl, with tcltest's options:
#	    LANYX_LIBDIR=build tclsh tests/tsv-list.test -match 'tsv-push-*' -verbose bps

# The build goes on auto_path before the first package require: a require
# that scans auto_path (tcltest's on Tcl 9 for Windows, where tcltest is no
# module) reads every index there, and a Lanyx found then (one installed,
# the decoy below in a child) would stay the one that loads.
set lanyxLibDir [expr {[info exists env(LANYX_LIBDIR)]
    ? $env(LANYX_LIBDIR)
    : [file normalize [file join [file dirname [info script]] .. build]]}]
set ::auto_path [linsert $::auto_path 0 $lanyxLibDir]

package require tcltest 2.2
namespace import -force ::tcltest::*

package require Lanyx

# Scratch files (makeFile) go to a directory of this process's own. The
# process id alone does not make it so under Wine, where every Wine prefix
# numbers its processes afresh: the start time goes into the name too.
set lanyxTmpDir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
    lanyx-test-[pid]-[clock microseconds]]
file mkdir $lanyxTmpDir
configure -tmpdir $lanyxTmpDir

# Another Lanyx where Tcl looks first. The machine may have the package
# installed (a Debian package, make install) while tests run. A child tclsh
# that loads that copy tests the wrong library; a child interpreter of this
# process that loads it gets a second copy with a registry and a store of its
# own, in which this process's threads do not exist. So every child
# interpreter and child tclsh of a test file finds, first on its default
# auto_path, an index whose Lanyx of this version refuses to load: a set-up
# that does not load the build under test fails every time, not only while
# something is installed. Child interpreters load the package with
# loadLanyx; child tclsh scripts put lanyxLibDir first on their auto_path.
set lanyxDecoyDir [file join $lanyxTmpDir decoy]
file mkdir $lanyxDecoyDir
set lanyxDecoy [open [file join $lanyxDecoyDir pkgIndex.tcl] w]
puts $lanyxDecoy [list package ifneeded Lanyx [package present Lanyx] [list error \
    "a Lanyx other than the build under test ([file join $lanyxLibDir]) was found first"]]
close $lanyxDecoy
unset lanyxDecoy
set env(TCLLIBPATH) [linsert [expr {[info exists env(TCLLIBPATH)] ? $env(TCLLIBPATH) : {}}] \
    0 $lanyxDecoyDir]

# loadLanyx interp --
#	Loads into interp, another interpreter of this process, the package as
#	this one loaded it: the same library, so the same registry and store.
proc loadLanyx {interp} {
    set version [package present Lanyx]
    $interp eval [list package ifneeded Lanyx $version [package ifneeded Lanyx $version]]
    $interp eval [list package require Lanyx $version]
}

# Tests that start a tclsh of their own use TCLSH (ctest sets it).
if {![info exists env(TCLSH)]} {
    set env(TCLSH) [info nameofexecutable]
}

# The command line: -match, -skip, -verbose, -tmpdir and the rest. A file run
# as the program (not sourced by all.tcl with -singleproc) also honours
# -file and -notfile, as all.tcl does: run it only if its name matches a
# -file pattern and no -notfile pattern.
configure {*}$argv
if {[string match *.test [file tail $argv0]]} {
    set lanyxSelected 0
    foreach pattern [matchFiles] {
        if {[string match $pattern [file tail $argv0]]} { set lanyxSelected 1 }
    }
    foreach pattern [skipFiles] {
        if {[string match $pattern [file tail $argv0]]} { set lanyxSelected 0 }
    }
    if {!$lanyxSelected} {
        puts "[file tail $argv0]: not selected by -file {[matchFiles]} -notfile {[skipFiles]}"
        file delete -force $lanyxTmpDir
        exit 0
    }
}

# timeLimit seconds --
#	The command prefix that runs a program under a time limit, ending it
#	with status 124 when the limit is reached: timeout(1) where it exists,
#	else (Windows) timelimit.tcl in a tclsh of the running Tcl.
set lanyxTestsDir [file dirname [file normalize [info script]]]
proc timeLimit {seconds} {
    if {$::tcl_platform(platform) eq "windows"} {
        return [list [info nameofexecutable] [file join $::lanyxTestsDir timelimit.tcl] $seconds]
    }
    return [list timeout -k 2 $seconds]
}

# execLimited seconds arg ... --
#	exec of the command line args under timeLimit seconds: the same result,
#	error and error code as exec. Under Wine, where a process start now and
#	then fails with "invalid argument" when many run at once, a start that
#	failed so is tried again, twice at most.
proc execLimited {seconds args} {
    for {set try 1} {1} {incr try} {
        if {![catch {exec {*}[timeLimit $seconds] {*}$args} out opts]} {
            return $out
        }
        if {$try == 3 || $::tcl_platform(platform) ne "windows"
                || ![string match "couldn't execute *invalid argument*" $out]} {
            return -options $opts $out
        }
        after 200
    }
}

# pointerText address --
#	What the C library's "%p" prints for address here, the form of every
#	handle the package makes: glibc's "0x" and hex digits, or, on Windows,
#	as many zero-padded hex digits as a pointer has.
proc pointerText {address} {
    if {$::tcl_platform(platform) eq "windows"} {
        return [format %0*llx [expr {2 * $::tcl_platform(pointerSize)}] $address]
    }
    if {$address == 0} {
        return (nil)
    }
    return [format 0x%llx $address]
}

# tidText address -- the thread handle the package makes for address.
proc tidText {address} {
    return tid[pointerText $address]
}

# pointerPattern / pointerGlob --
#	A regular expression and a glob pattern that match any "%p" text of a
#	non-null address here (see pointerText).
proc pointerPattern {} {
    if {$::tcl_platform(platform) eq "windows"} {
        return "\[0-9a-f\]{[expr {2 * $::tcl_platform(pointerSize)}]}"
    }
    return {0x[0-9a-f]+}
}
proc pointerGlob {} {
    if {$::tcl_platform(platform) eq "windows"} {
        return [string repeat ? [expr {2 * $::tcl_platform(pointerSize)}]]
    }
    return 0x*
}

# exitKeepsTcl: the process exit leaves Tcl as it is. With full
# finalisation at exit (a Tcl built with -DPURIFY, as the ThreadSanitizer
# build in /opt/tcl86tsan is: LANYX_TCL_FINALIZES is set for it; or
# TCL_FINALIZE_ON_EXIT), Tcl_Finalize runs under threads that the exit
# does not stop and that still run Tcl code, which Tcl does not support (it
# panics: "unable to set global TSD value"). Cases whose process exits so
# need this.
testConstraint exitKeepsTcl [expr {![info exists env(LANYX_TCL_FINALIZES)]
    && !([info exists env(TCL_FINALIZE_ON_EXIT)] && $env(TCL_FINALIZE_ON_EXIT) ne "0")}]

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

# collectReports / awaitReports count ?ms? --
#	Between the two, the error reports of failing thread scripts that no
#	one waits for come to this thread (lanyx::errorproc) and are kept,
#	instead of going to standard error, where all.tcl would count them as
#	a file's errors. awaitReports waits until count reports have come,
#	stops collecting and returns their errorInfo texts, oldest first.
proc collectReports {} {
    set ::lanyxReports {}
    lanyx::errorproc ::lanyxKeepReport
}
proc lanyxKeepReport {id info} {
    lappend ::lanyxReports $info
}
proc awaitReports {count {ms 5000}} {
    try {
        waitFor "\[llength \$::lanyxReports\] >= $count" $ms
    } finally {
        lanyx::errorproc {}
    }
    return $::lanyxReports
}

# finish --
#	Prints the summary and, when the file runs as the program, exits
#	non-zero if any case failed. A file that all.tcl sources into its own
#	interpreter (-singleproc 1) returns to it instead.
proc finish {} {
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    file delete -force $::lanyxTmpDir
    if {[file tail [info script]] eq [file tail $::argv0]} {
        exit [expr {$failed > 0}]
    }
}
