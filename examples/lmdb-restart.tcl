# lmdb-restart.tcl --
#
#	Shared arrays that survive a restart: the array "app" is bound to an
#	LMDB environment in a directory (package Lanyxlmdb). Each run of the
#	program is a new process that counts itself, lets worker threads add
#	an entry each to a log array, and ends; the next run finds everything
#	the earlier ones wrote. Every tsv::set on a bound array has reached the
#	disk when it returns.
#
#	The program runs itself three times, each in a process of its own, on
#	a fresh directory, and checks what the last run saw.
#
#	usage: tclsh examples/lmdb-restart.tcl ?builddir?
#	       (one run: tclsh examples/lmdb-restart.tcl builddir run DIR)

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyxlmdb

proc check {what got want} {
    if {$got ne $want} {
        puts stderr "FAILED: $what is \"$got\", expected \"$want\""
        exit 1
    }
}

if {[lindex $argv 1] eq "run"} {
    # One run: bind, count, let two workers write, release them, report.
    set dir [lindex $argv 2]
    tsv::array bind app lmdb:$dir
    tsv::array bind log lmdb:$dir?db=log
    set run [tsv::incr app runs]
    set workers {}
    foreach w {1 2} {
        set t [lanyx::create]
        lanyx::send $t [list tsv::set log run$run.worker$w "written by worker $w of run $run"]
        lappend workers $t
    }
    foreach t $workers { lanyx::release -wait $t }
    set last [expr {[tsv::exists app started] ? [tsv::get app started] : "never"}]
    puts "run $run: [tsv::array size log] log entries, the run before started at $last"
    tsv::set app started [clock format [clock seconds] -format %T]
    exit 0
}

# The process id alone does not make the name unique: under Wine, each Wine
# prefix numbers its processes afresh, and two runs in two prefixes shared
# one environment (whose locks do not reach from one prefix to the other).
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
    lmdb-restart-[pid]-[clock microseconds]]
file delete -force $dir
foreach run {1 2 3} {
    puts [exec [info nameofexecutable] [info script] $buildDir run $dir]
}

# The program's own process reads what the three runs left.
tsv::array bind app lmdb:$dir
tsv::array bind log lmdb:$dir?db=log
check "run count" [tsv::get app runs] 3
check "log entries" [lsort [tsv::array names log]] \
    {run1.worker1 run1.worker2 run2.worker1 run2.worker2 run3.worker1 run3.worker2}
check "an entry" [tsv::get log run2.worker1] "written by worker 1 of run 2"
tsv::array unbind app
tsv::array unbind log
file delete -force $dir
puts "three restarts, nothing lost"
