# demo.tcl --
#
#	A tour of the package in a few seconds: worker threads, synchronous and
#	asynchronous messages, error reports, shared counters, a socket handed
#	to a worker, and a pool of workers computing in parallel.
#
#	usage: tclsh examples/demo.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
puts "Lanyx [package require Lanyx] on Tcl [info patchlevel]"

proc section {title} { puts "\n== $title" }

# ---- threads and messages ------------------------------------------------
section "Worker threads"
set workers {}
foreach i {1 2 3} {
    # A new thread runs its own interpreter and waits for messages.
    lappend workers [lanyx::create]
}
puts "started [llength $workers] workers: $workers"
puts "registered threads (newest first): [llength [lanyx::names]]"

section "Synchronous send: the caller waits for the result"
foreach w $workers {
    lanyx::send $w {
        proc fib {n} { expr {$n < 2 ? $n : [fib [expr {$n-1}]] + [fib [expr {$n-2}]]} }
    }
}
set w [lindex $workers 0]
puts "fib(20) computed in $w: [lanyx::send $w {fib 20}]"

section "Asynchronous send: results arrive in variables"
set n 18
foreach w $workers {
    lanyx::send -async $w [list fib $n] ::result($w)
    incr n
}
foreach w $workers {
    if {![info exists ::result($w)]} { vwait ::result($w) }
}
foreach w $workers { puts "  $w -> $::result($w)" }

section "Errors cross threads with errorCode and errorInfo"
catch {lanyx::send $w {error "disk full" {} {POSIX ENOSPC}}} msg opts
# The worker's errorCode arrives as the single element of the caller's.
puts "  message: $msg   errorCode: [dict get $opts -errorcode] (the worker's, as one element)"

# A failing asynchronous script has nobody waiting: it is reported to the
# error procedure (else to the worker's standard error).
proc reportError {thread info} {
    set ::reported "from $thread: [lindex [split $info \n] 0]"
}
lanyx::errorproc reportError
lanyx::send -async $w {expr {1/0}}
vwait ::reported
puts "  error procedure called $::reported"
lanyx::errorproc {}

# ---- shared variables ----------------------------------------------------
section "Shared variables: every thread counts into one tsv element"
foreach w $workers {
    lanyx::send -async $w {
        for {set i 0} {$i < 10000} {incr i} { tsv::incr counters hits }
        tsv::incr counters workers
    } ::counted($w)
}
while {[array size ::counted] < [llength $workers]} { vwait ::counted }
puts "  hits: [tsv::get counters hits] from [tsv::get counters workers] threads (exact, no lost update)"
if {[tsv::get counters hits] != 10000 * [llength $workers]} {
    puts stderr "FAILED: [tsv::get counters hits] hits counted"
    exit 1
}

# ---- a socket handed to a worker -----------------------------------------
section "A server that hands each connection to a worker"
set handler [lanyx::create]
lanyx::send $handler {
    proc serve {sock} {
        fconfigure $sock -buffering line
        puts $sock "[lanyx::id] says: [string toupper [gets $sock]]"
        close $sock
    }
}
proc accept {sock addr port} {
    # Tcl holds the new socket until this callback returns: hand it over
    # right after.
    after 0 [list handOver $sock]
}
proc handOver {sock} {
    # The socket moves to the worker thread, which answers the client.
    lanyx::transfer $::handler $sock
    lanyx::send -async $::handler [list serve $sock]
}
set server [socket -server accept -myaddr 127.0.0.1 0]
set port [lindex [fconfigure $server -sockname] 2]
foreach word {hello threads} {
    set client [socket 127.0.0.1 $port]
    fconfigure $client -buffering line
    puts $client $word
    # Serve the accept event, then read the worker's answer.
    fileevent $client readable [list set ::answer [list $client]]
    vwait ::answer
    puts "  client got: [gets $client]"
    close $client
}
close $server

# ---- done -------------------------------------------------------------------
section "Releasing the workers"
foreach w [concat $workers [list $handler]] {
    lanyx::release -wait $w
}
puts "threads left: [llength [lanyx::names]] (just this one)"

# ---- a pool of workers ---------------------------------------------------
section "A thread pool: CPU-bound jobs in parallel"
set cores [expr {[catch {exec nproc} n] ? 2 : $n}]
set poolSize [expr {min(4, max(2, $cores))}]
set primesInit {
    proc countPrimes {from to} {
        set n 0
        for {set i [expr {max(2, $from)}]} {$i < $to} {incr i} {
            set prime 1
            for {set d 2} {$d * $d <= $i} {incr d} {
                if {$i % $d == 0} { set prime 0; break }
            }
            incr n $prime
        }
        return $n
    }
}
eval $primesInit
# Many small chunks keep every worker busy to the end.
set chunks {}
for {set i 0} {$i < 8 * $poolSize} {incr i} {
    lappend chunks [expr {$i * 6250}] [expr {($i + 1) * 6250}]
}
set t0 [clock milliseconds]
set serial 0
foreach {from to} $chunks { incr serial [countPrimes $from $to] }
set serialMs [expr {max(1, [clock milliseconds] - $t0)}]

set pool [tpool::create -minworkers $poolSize -maxworkers $poolSize -initcmd $primesInit]
set t0 [clock milliseconds]
set jobs {}
foreach {from to} $chunks { lappend jobs [tpool::post $pool [list countPrimes $from $to]] }
set parallel 0
while {[llength $jobs]} {
    # tpool::wait returns the finished jobs and leaves the others in jobs.
    foreach job [tpool::wait $pool $jobs jobs] { incr parallel [tpool::get $pool $job] }
}
set parallelMs [expr {max(1, [clock milliseconds] - $t0)}]
tpool::release $pool
puts "  primes below [expr {$poolSize * 50000}]: $serial serially in ${serialMs}ms"
puts "  the same with $poolSize workers: $parallel in ${parallelMs}ms\
      (speedup [format %.1f [expr {double($serialMs) / $parallelMs}]]x on $cores cores)"
if {$parallel != $serial} {
    puts stderr "FAILED: the pool counted $parallel primes, serially $serial"
    exit 1
}
