# producer-consumer.tcl --
#
#	Three producer threads append work items to one shared list; a
#	consumer thread takes them from the head. The list lives in a shared
#	variable, so no thread ever copies the whole queue: tsv::lappend adds at
#	the tail and tsv::lpop removes the head, each as one atomic step.
#
#	usage: tclsh examples/producer-consumer.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

set producers 3
set itemsEach 200
tsv::set queue items {}

# The consumer polls the queue; an empty queue means "not yet", and an
# item "stop" from each producer tells it when everything has arrived.
set consumer [lanyx::create]
lanyx::send -async $consumer [list apply {{producers} {
    set stops 0
    set taken 0
    set sum 0
    set deadline [expr {[clock milliseconds] + 10000}]
    while {$stops < $producers} {
        if {[tsv::llength queue items] == 0} {
            if {[clock milliseconds] > $deadline} { return timeout }
            after 1
            continue
        }
        set item [tsv::lpop queue items]
        if {$item eq "stop"} {
            incr stops
        } else {
            lassign $item producer n
            incr taken
            incr sum $n
            tsv::incr seen $producer
        }
    }
    list $taken $sum
}} $producers] ::consumed

set t0 [clock milliseconds]
set workers {}
for {set p 1} {$p <= $producers} {incr p} {
    set t [lanyx::create]
    lappend workers $t
    lanyx::send -async $t [list apply {{p count} {
        for {set i 1} {$i <= $count} {incr i} {
            tsv::lappend queue items [list producer$p $i]
        }
        tsv::lappend queue items stop
    }} $p $itemsEach] ::produced($t)
}

set timer [after 10000 {set ::consumed timeout}]
vwait ::consumed
after cancel $timer
if {$::consumed eq "timeout"} {
    puts stderr "FAILED: the consumer did not finish within 10 seconds"
    exit 1
}
lassign $::consumed taken sum
puts "producers: $producers threads, $itemsEach items each"
puts "consumer took $taken items in [expr {[clock milliseconds] - $t0}] ms, sum of numbers $sum"
foreach p [lsort [tsv::array names seen]] {
    puts "  from $p: [tsv::get seen $p]"
}
puts "left in the queue: [tsv::llength queue items]"

foreach t [concat $workers [list $consumer]] { lanyx::release -wait $t }

set wantSum [expr {$producers * $itemsEach * ($itemsEach + 1) / 2}]
if {$taken != $producers * $itemsEach || $sum != $wantSum || [tsv::llength queue items] != 0} {
    puts stderr "FAILED: took $taken items with sum $sum, expected [expr {$producers * $itemsEach}] and $wantSum"
    exit 1
}
foreach p [tsv::array names seen] {
    if {[tsv::get seen $p] != $itemsEach} {
        puts stderr "FAILED: $p delivered [tsv::get seen $p] items"
        exit 1
    }
}
puts "OK"
