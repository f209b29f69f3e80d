# stresshelpers.tcl --
#
#	Shared by the stress-*.test files (label "stress", run by make stress):
#	starting many threads and waiting, with deadlines, for them to end.

source [file join [file dirname [info script]] helpers.tcl]

# spawn count script --
#	Starts count threads; each runs script with @T@ replaced by its number
#	(0 .. count-1) and ends when the script returns. Returns the handles.
proc spawn {count script} {
    set ids {}
    for {set t 0} {$t < $count} {incr t} {
        lappend ids [lanyx::create [string map [list @T@ $t] $script]]
    }
    return $ids
}

# allGone ids --
#	Whether none of the threads is registered any more.
proc allGone {ids} {
    foreach id $ids {
        if {[lanyx::exists $id]} {
            return 0
        }
    }
    return 1
}

# rssKiB --
#	Resident memory of this process in KiB, from /proc/self/status.
proc rssKiB {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {![regexp -line {^VmRSS:\s+(\d+)\s+kB} $text -> kib]} {
        return -code error "no VmRSS in /proc/self/status"
    }
    return $kib
}
