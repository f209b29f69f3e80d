# tcp-server.tcl --
#
#	A loopback TCP server whose main thread only accepts connections: each
#	accepted socket is handed to one of a few worker threads, which talks to
#	the client in its own event loop. Clients here are in the main thread
#	too, so the whole conversation runs in one program.
#
#	usage: tclsh examples/tcp-server.tcl ?builddir? ?clients?
#	(six clients by default)

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set clientCount [expr {$argc > 1 ? [lindex $argv 1] : 6}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

# Each worker serves its sockets with file events, so one worker can hold
# several conversations at once.
set workers {}
foreach i {1 2 3} {
    lappend workers [lanyx::create {
        proc serve {sock} {
            fconfigure $sock -buffering line -blocking 0
            fileevent $sock readable [list answer $sock]
        }
        proc answer {sock} {
            if {[gets $sock line] < 0} {
                if {[eof $sock]} { close $sock }
                return
            }
            tsv::incr served [lanyx::id]  ;# counted before the client can see it
            puts $sock "[lanyx::id] reversed: [string reverse $line]"
        }
        lanyx::wait
    }]
}

set next 0
proc accept {sock addr port} {
    # Tcl holds a new socket until this callback has returned, so the hand-
    # over waits for the next turn of the event loop.
    after 0 [list handOver $sock]
}
proc handOver {sock} {
    set worker [lindex $::workers [expr {$::next % [llength $::workers]}]]
    incr ::next
    lanyx::transfer $worker $sock       ;# from now on the socket is the worker's
    lanyx::send -async $worker [list serve $sock]
}
set server [socket -server accept -myaddr 127.0.0.1 0]
set port [lindex [fconfigure $server -sockname] 2]
puts "server on 127.0.0.1:$port, [llength $workers] worker threads"

# The clients, all connected at once; each sends two lines, a word of its own.
set words {}
foreach word {alpha bravo charlie delta echo foxtrot} {
    lappend words $word
}
for {set i [llength $words]} {$i < $clientCount} {incr i} {
    lappend words [lindex $words [expr {$i % 6}]]$i
}
set words [lrange $words 0 $clientCount-1]
set replies {}
proc reply {client} {
    if {[gets $client line] >= 0} {
        lappend ::replies $line
        if {[llength $::replies] == 2 * [llength $::words]} { set ::done 1 }
    } elseif {[eof $client]} {
        close $client
    }
}
set clients {}
foreach word $words {
    set client [socket 127.0.0.1 $port]
    fconfigure $client -buffering line -blocking 0
    fileevent $client readable [list reply $client]
    puts $client $word
    puts $client [string toupper $word]
    lappend clients $client
}
set seconds [expr {5 + $clientCount / 10}]
set timer [after [expr {$seconds * 1000}] {set ::done timeout}]
vwait ::done
after cancel $timer
foreach client $clients { catch {close $client} }
close $server

foreach line [lsort -dictionary $replies] { puts "  $line" }
set handled {}
foreach w $workers {
    set n [expr {[tsv::get served $w v] ? $v : 0}]
    puts "worker $w answered $n lines"
    lappend handled $n
    lanyx::release -wait $w
}

if {$::done eq "timeout"} {
    puts stderr "FAILED: got [llength $replies] of [expr {2 * [llength $words]}] replies in $seconds seconds"
    exit 1
}
foreach word $words {
    foreach w [list $word [string toupper $word]] {
        if {[lsearch -glob $replies "* reversed: [string reverse $w]"] < 0} {
            puts stderr "FAILED: no reply for $w"
            exit 1
        }
    }
}
if {[tcl::mathop::+ {*}$handled] != 2 * [llength $words] || 0 in $handled} {
    puts stderr "FAILED: the workers answered $handled lines"
    exit 1
}
puts "OK"
