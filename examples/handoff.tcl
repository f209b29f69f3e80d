# handoff.tcl --
#
#	A mutex and a condition variable hand values from one thread to
#	another, one at a time: the producer waits until the slot is empty,
#	fills it and notifies; the consumer waits until the slot is full,
#	empties it and notifies. Each side tests its condition in a loop around
#	lanyx::cond wait, which lets the mutex go while it sleeps.
#
#	usage: tclsh examples/handoff.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

set mutex [lanyx::mutex create]
set cond  [lanyx::cond create]
tsv::set slot full 0
puts "mutex $mutex, condition $cond"

# Both sides wait with a timeout of 100 ms per round, so that a lost wake-up
# would only slow them down, and give up after 5 seconds in all.
set side {
    proc waitUntil {mutex cond wanted} {
        set deadline [expr {[clock milliseconds] + 5000}]
        while {[tsv::get slot full] != $wanted} {
            if {[clock milliseconds] > $deadline} {
                lanyx::mutex unlock $mutex
                error "timed out waiting for full=$wanted"
            }
            lanyx::cond wait $cond $mutex 100
        }
    }
    proc produce {mutex cond values} {
        foreach v $values {
            lanyx::mutex lock $mutex
            waitUntil $mutex $cond 0
            tsv::set slot value $v
            tsv::set slot full 1
            lanyx::cond notify $cond
            lanyx::mutex unlock $mutex
        }
    }
    proc consume {mutex cond count} {
        set got {}
        for {set i 0} {$i < $count} {incr i} {
            lanyx::mutex lock $mutex
            waitUntil $mutex $cond 1
            lappend got [tsv::get slot value]
            tsv::set slot full 0
            lanyx::cond notify $cond
            lanyx::mutex unlock $mutex
        }
        return $got
    }
}
set values {}
for {set i 1} {$i <= 50} {incr i} { lappend values [expr {$i * $i}] }

set producer [lanyx::create]
set consumer [lanyx::create]
lanyx::send $producer $side
lanyx::send $consumer $side

set t0 [clock milliseconds]
lanyx::send -async $consumer [list consume $mutex $cond [llength $values]] ::got
lanyx::send -async $producer [list produce $mutex $cond $values] ::produced
set timer [after 10000 {set ::got timeout}]
vwait ::got
after cancel $timer
if {![info exists ::produced]} { vwait ::produced }
set ms [expr {[clock milliseconds] - $t0}]

puts "handed over [llength $::got] values in $ms ms, one at a time"
puts "  first five: [lrange $::got 0 4]"
puts "  last five:  [lrange $::got end-4 end]"

lanyx::release -wait $producer
lanyx::release -wait $consumer
lanyx::cond destroy $cond
lanyx::mutex destroy $mutex

if {$::got ne $values} {
    puts stderr "FAILED: received [string range $::got 0 200]"
    exit 1
}
puts "OK"
