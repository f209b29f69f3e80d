# parallel-map.tcl --
#
#	A parallel map with a thread pool: apply one function to every item of
#	a list, each call a job for a pool of workers, and put the results back
#	in the order of the items, however the jobs happen to finish.
#
#	usage: tclsh examples/parallel-map.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

# pmap pool func items: the results of func applied to each item, in order.
# func names a command that the pool's workers know (from -initcmd).
proc pmap {pool func items} {
    set jobs {}
    foreach item $items {
        set job [tpool::post -nowait $pool [list $func $item]]
        set index($job) [llength $jobs]
        lappend jobs $job
    }
    set results [lrepeat [llength $items] {}]
    set pending $jobs
    while {[llength $pending]} {
        # Returns the jobs that are done; the rest go back into pending.
        foreach job [tpool::wait $pool $pending pending] {
            lset results $index($job) [tpool::get $pool $job]
        }
    }
    return $results
}

set functions {
    # The sum of the digits of n^n: a little big-integer work per item.
    proc digitSum {n} {
        set sum 0
        foreach d [split [expr {$n ** $n}] ""] { incr sum $d }
        return $sum
    }
}
eval $functions
set items {}
for {set n 300} {$n < 340} {incr n} { lappend items $n }

set t0 [clock milliseconds]
set serial {}
foreach n $items { lappend serial [digitSum $n] }
set serialMs [expr {[clock milliseconds] - $t0}]

set pool [tpool::create -minworkers 4 -maxworkers 4 -initcmd $functions]
set t0 [clock milliseconds]
set parallel [pmap $pool digitSum $items]
set parallelMs [expr {[clock milliseconds] - $t0}]
tpool::release $pool

puts "digit sums of n^n for n = [lindex $items 0] .. [lindex $items end]:"
foreach n [lrange $items 0 4] s [lrange $parallel 0 4] { puts "  $n -> $s" }
puts "  ... ([llength $parallel] results)"
puts "serially: ${serialMs} ms; with a pool of 4 workers: ${parallelMs} ms"

if {$parallel ne $serial} {
    puts stderr "FAILED: the pool's results differ from the serial ones"
    exit 1
}
# A failing item raises its error in pmap's caller, with the job's errorCode.
set pool [tpool::create -maxworkers 2 -initcmd {
    proc check {n} {
        if {$n == 3} { error "three is not allowed" {} {EXAMPLE THREE} }
        return $n
    }
}]
set code [catch {pmap $pool check {1 2 3 4}} msg opts]
tpool::release $pool
puts "a failing item: \"$msg\", errorCode [dict get $opts -errorcode]"
if {$code != 1 || [dict get $opts -errorcode] ne {EXAMPLE THREE}} {
    puts stderr "FAILED: expected the job's error, got code $code: $msg"
    exit 1
}
puts "OK"
