# poolhelpers.tcl --
#
#	Helpers of the pool tests: collecting a job without blocking, logs that
#	worker threads append to, and running a risky case in a child tclsh
#	under a time limit, so that a wait that never ends fails the case.

# The milliseconds of a second in the pool's timings: of -idletime, and of
# the grace (half a second) and the wait (two) that the process exit gives
# running jobs. A test build reads LANYX_TEST_SECOND_MS, which ctest sets
# for the tests and the child tclsh processes they start.
set poolSecond [expr {[info exists env(LANYX_TEST_SECOND_MS)] ? $env(LANYX_TEST_SECOND_MS) : 1000}]

# collect pool job ?ms? --
#	Polls tpool::get until the job is collected (it never blocks) and returns
#	{code result}; fails after ms milliseconds.
proc collect {pool job {ms 5000}} {
    waitFor "!\[[list catch [list tpool::get $pool $job ::collectResult] ::collectCode]\]" $ms
    return [list $::collectCode $::collectResult]
}

# freshLog name --
#	A path in the temporary directory, removed, for workers to append to.
proc freshLog {name} {
    set path [file join [temporaryDirectory] pool-$name-[pid].log]
    file delete -force $path
    return $path
}

# readLog path --
#	The lines appended so far, or an empty list.
proc readLog {path} {
    if {![file exists $path]} { return {} }
    set f [open $path]
    set lines [split [string trim [read $f]] \n]
    close $f
    return $lines
}

# logLine path text --
#	A script that appends one line to path (for init, exit and job scripts).
proc logLine {path text} {
    return [list apply {{p t} {
        # Tcl on Windows appends by moving to the end, then writing: two
        # threads appending at once may write at one offset, and a line is
        # lost. One append at a time in the process (where Lanyx is loaded).
        set line {set f [open $p a]; puts $f $t; close $f}
        if {[info commands ::tsv::lock] eq ""} { eval $line } else { tsv::lock lanyxLogLine $line }
    }} $path $text]
}

# childRun script ?seconds? ?load? --
#	Runs script in a new tclsh that has the package loaded (unless load is
#	0: then only its auto_path finds it) and returns what it printed, or
#	"TIMEOUT" when it did not end within the limit (its exit included: the
#	exit handler tears down every pool).
proc childRun {script {seconds 20} {load 1}} {
    set tclsh [expr {[info exists ::env(TCLSH)] ? $::env(TCLSH) : [info nameofexecutable]}]
    set prologue [list set ::auto_path [linsert $::auto_path 0 $::lanyxLibDir]]
    append prologue "\n"
    if {$load} {
        append prologue "package require Lanyx\n"
    }
    # The child gets the same helpers, so its waits have deadlines too.
    foreach name {waitFor collect readLog logLine logHas} {
        set params {}
        foreach arg [info args $name] {
            if {[info default $name $arg value]} {
                lappend params [list $arg $value]
            } else {
                lappend params $arg
            }
        }
        append prologue [list proc $name $params [info body $name]] \n
    }
    # ::workerHelpers defines logLine and readLog in a worker (as -initcmd).
    set defs {}
    foreach name {readLog logLine} {
        append defs [list proc $name [info args $name] [info body $name]] \n
    }
    append prologue [list set ::workerHelpers $defs] \n
    append prologue [list set ::poolSecond $::poolSecond] \n
    if {[catch {execLimited $seconds $tclsh << "$prologue$script" 2>@1} out opts]} {
        set ec [dict get $opts -errorcode]
        if {[lindex $ec 0] eq "CHILDSTATUS" && [lindex $ec 2] == 124} {
            return TIMEOUT
        }
        return "child failed: $out"
    }
    return $out
}

# logHas path text --
#	Whether a line equal to text has been appended to path.
proc logHas {path text} {
    expr {$text in [readLog $path]}
}
