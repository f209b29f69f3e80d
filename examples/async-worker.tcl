# async-worker.tcl --
#
#	A worker thread with an event loop answers requests asynchronously.
#	The main thread never blocks on the worker: each request carries the
#	name of a callback, and the worker sends the answer back to that
#	callback when it is done. Meanwhile the main thread keeps serving its
#	own events.
#
#	usage: tclsh examples/async-worker.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

# The worker: a thread whose script defines its service and then enters the
# event loop, where it serves one message after another.
set worker [lanyx::create {
    proc wordCount {text} {
        after 50                        ;# pretend this takes a while
        llength [regexp -all -inline {\S+} $text]
    }
    # A request: compute, then post the answer to the caller's callback.
    proc request {caller callback text} {
        set n [wordCount $text]
        lanyx::send -async $caller [list $callback $text $n]
    }
    lanyx::wait
}]
puts "worker thread: $worker"

set answers [dict create]
proc gotAnswer {text n} {
    puts [format "  callback: %-34s words: %d" "\"$text\"" $n]
    dict set ::answers $text $n
    if {[dict size $::answers] == 3} { set ::allDone 1 }
}

puts "sending three requests without waiting:"
set requests {
    "the quick brown fox"
    "jumps over the lazy dog tonight"
    "hello"
}
foreach text $requests {
    lanyx::send -async $worker [list request [lanyx::id] gotAnswer $text]
}

# The main thread stays responsive: a timer ticks while the answers come in.
set ticks 0
proc tick {} { incr ::ticks; set ::tickId [after 20 tick] }
tick
set deadline [after 5000 {set ::allDone timeout}]
vwait ::allDone
after cancel $deadline
after cancel $::tickId
if {$::allDone eq "timeout"} {
    puts stderr "FAILED: no answer within 5 seconds"
    exit 1
}
puts "main thread served $ticks timer events while waiting"

# The other asynchronous form: the result lands in a global variable.
lanyx::send -async $worker {wordCount "one two three four"} ::result
set deadline [after 5000 {set ::result timeout}]
vwait ::result
after cancel $deadline
puts "result variable: $::result"

lanyx::release -wait $worker

set expected {{the quick brown fox} 4 {jumps over the lazy dog tonight} 6 hello 1}
dict for {text n} $expected {
    if {![dict exists $answers $text] || [dict get $answers $text] != $n} {
        puts stderr "FAILED: answers $answers, expected $expected"
        exit 1
    }
}
if {$::result != 4 || $ticks < 1} {
    puts stderr "FAILED: result $::result, ticks $ticks"
    exit 1
}
puts "OK"
