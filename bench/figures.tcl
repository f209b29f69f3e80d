# figures.tcl --
#
#	The measurements of the benchmark suite, one group per run:
#
#	    tclsh figures.tcl buildDir group quick reps
#
#	Each group prints "name value" lines; every value is the median of reps
#	repetitions. bench.tcl runs each group in a process of its own, so that
#	one group's threads and memory do not colour the next one.

lassign $argv buildDir group quick reps
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx
set here [file dirname [file normalize [info script]]]
set peerScript [file join $here peer.tcl]
set tclsh [info nameofexecutable]

# ---- helpers -------------------------------------------------------------

proc median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

proc report {name value} {
    puts [format "%s %.6g" $name $value]
    flush stdout
}

# Size of a loop: the full count, or a fifth of it with --quick.
proc size {n} {
    expr {$::quick ? max(1, $n / 5) : $n}
}

# Microseconds per iteration of a call that runs n iterations.
proc usPer {n cmd} {
    set t0 [clock microseconds]
    uplevel 1 $cmd
    expr {double([clock microseconds] - $t0) / $n}
}

# Median over the repetitions of usPer, after one untimed warm-up run.
proc medianUs {n cmd} {
    uplevel 1 $cmd
    set values {}
    for {set r 0} {$r < $::reps} {incr r} {
        lappend values [uplevel 1 [list usPer $n $cmd]]
    }
    median $values
}

proc rssKb {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp {VmRSS:\s+(\d+)} $text -> kb
    return $kb
}

proc cores {} {
    set n 1
    catch {set n [exec nproc]}
    return $n
}

# Pipe peers: a tclsh subprocess running peer.tcl.
proc peerOpen {} {
    set chan [open |[list $::tclsh $::peerScript] r+]
    fconfigure $chan -buffering full -translation binary
    return $chan
}
proc peerAsk {chan script} {
    puts $chan "s $script"
    flush $chan
    gets $chan
}
proc peerClose {chan} {
    close $chan
}

# The bucket of a shared array name, as the store computes it.
proc bucketOf {name} {
    set h 0
    foreach b [lrange [split $name ""] 1 end] {
        scan $b %c code
        if {$code > 127} { set code [expr {$code - 256}] }
        set h [expr {(9 * $h + $code) & 0xffffffff}]
    }
    set h [expr {(9 * $h) & 0xffffffff}]
    expr {$h % 31}
}

# n array names, each in a bucket of its own.
proc distinctBucketArrays {n} {
    set names {}
    set used {}
    for {set i 0} {[llength $names] < $n} {incr i} {
        set b [bucketOf arr$i]
        if {[dict exists $used $b]} continue
        dict set used $b 1
        lappend names arr$i
    }
    return $names
}

# The CPU-bound job of the pool figures, defined wherever jobs run.
set jobProcs {
    proc spin {n} {
        set x 0
        for {set i 0} {$i < $n} {incr i} { set x [expr {($x * 7 + $i) % 1000003}] }
        return $x
    }
}

# ---- send: synchronous round trips and asynchronous throughput ----------

proc syncLoop {t n} {
    for {set i 0} {$i < $n} {incr i} { lanyx::send $t {set x 1} }
}
proc pipeSyncLoop {chan n} {
    for {set i 0} {$i < $n} {incr i} { peerAsk $chan {set x 1} }
}
proc asyncLoop {t n} {
    for {set i 0} {$i < $n} {incr i} { lanyx::send -async $t {incr x} }
    lanyx::send $t {set x}
}
proc pipeAsyncLoop {chan n} {
    for {set i 0} {$i < $n} {incr i} { puts $chan {a incr x} }
    peerAsk $chan {set x}
}

proc group_send {} {
    set t [lanyx::create]
    lanyx::send $t {set x 0}
    set chan [peerOpen]
    peerAsk $chan {set x 0}
    set n [size 20000]
    # Alternate the two, so that both see the same machine.
    set a {} ; set b {}
    for {set r 0} {$r < $::reps} {incr r} {
        lappend a [usPer $n [list syncLoop $t $n]]
        lappend b [usPer $n [list pipeSyncLoop $chan $n]]
    }
    report send.sync.us [median $a]
    report send.pipe.us [median $b]
    set n [size 100000]
    set a {} ; set b {}
    for {set r 0} {$r < $::reps} {incr r} {
        lappend a [expr {1e6 / [usPer $n [list asyncLoop $t $n]]}]
        lappend b [expr {1e6 / [usPer $n [list pipeAsyncLoop $chan $n]]}]
    }
    report async.lanyx.per_s [median $a]
    report async.pipe.per_s [median $b]
    peerClose $chan
    lanyx::release -wait $t
}

# ---- shared variables against plain Tcl ----------------------------------

proc tsvSet {n} { for {set i 0} {$i < $n} {incr i} { tsv::set a k $i } }
proc tclSet {n} { for {set i 0} {$i < $n} {incr i} { set arr(k) $i } }
proc tsvGet {n} { tsv::set a k 1; for {set i 0} {$i < $n} {incr i} { set v [tsv::get a k] } }
proc tclGet {n} { set arr(k) 1; for {set i 0} {$i < $n} {incr i} { set v $arr(k) } }
proc tsvIncr {n} { tsv::set a k 0; for {set i 0} {$i < $n} {incr i} { tsv::incr a k } }
proc tclIncr {n} { set arr(k) 0; for {set i 0} {$i < $n} {incr i} { incr arr(k) } }
# Controls: Tcl's own set, called through a variable so that the bytecode
# compiler cannot inline it, pays a command call as every extension command does.
proc cmdSet {n} { set s set; for {set i 0} {$i < $n} {incr i} { $s arr(k) $i } }
proc cmdGet {n} { set s set; set arr(k) 1; for {set i 0} {$i < $n} {incr i} { set v [$s arr(k)] } }
# A queue 100 deep: push at the tail, pop at the head. (tsv::lpush, not
# tsv::lappend, which returns a copy of the whole list.)
proc tsvQueue {n} {
    tsv::set q k [lrepeat 100 x]
    for {set i 0} {$i < $n} {incr i} { tsv::lpush q k $i end; set v [tsv::lpop q k] }
}
proc tclQueue {n} {
    set q [lrepeat 100 x]
    for {set i 0} {$i < $n} {incr i} {
        lappend q $i
        set v [lindex $q 0]
        set q [lreplace $q[set q {}] 0 0]
    }
}

proc group_tsv {} {
    set n [size 300000]
    # Each repetition measures the package, plain Tcl and (for set and get)
    # the control one right after the other.
    foreach op {Set Get Incr Queue} {
        set kinds [expr {$op in {Set Get} ? {tsv tcl cmd} : {tsv tcl}}]
        set values [dict create]
        foreach kind $kinds { $kind$op 1000 }
        for {set r 0} {$r < $::reps} {incr r} {
            foreach kind $kinds {
                dict lappend values $kind [expr {1000 * [usPer $n [list $kind$op $n]]}]
            }
        }
        foreach kind $kinds {
            report $kind.[string tolower $op].ns [median [dict get $values $kind]]
        }
    }
}

# ---- T threads incrementing shared elements -----------------------------

# Every listed thread increments n times at once, thread i in array i;
# returns the increments per second of them all.
proc scaleRun {threads arrays n} {
    tsv::set start flag 0
    foreach t $threads name $arrays {
        lanyx::send -async $t [list incrLoop $name $n]
    }
    after 10
    set t0 [clock microseconds]
    tsv::set start flag 1
    foreach t $threads { lanyx::send $t {set done} }
    set took [expr {[clock microseconds] - $t0}]
    expr {1e6 * $n * [llength $threads] / $took}
}

proc group_scale {} {
    set cores [cores]
    set max [expr {min($cores, 8)}]
    set counts {}
    for {set c 1} {$c <= $max} {set c [expr {$c * 2}]} { lappend counts $c }
    if {[lindex $counts end] != $max} { lappend counts $max }
    set threads {}
    for {set i 0} {$i < $max} {incr i} {
        set t [lanyx::create]
        # The loop waits for a start flag, so that every thread starts together.
        lanyx::send $t {
            proc incrLoop {name n} {
                while {![tsv::get start flag]} {}
                if {$name eq "plain"} {
                    for {set i 0} {$i < $n} {incr i} { incr ::plain(x) }
                } else {
                    for {set i 0} {$i < $n} {incr i} { tsv::incr $name x }
                }
                set ::done 1
            }
        }
        lappend threads $t
    }
    # Arrays in buckets of their own: the first max for the threads to make
    # themselves, the others made beforehand by this thread, as a program
    # that sets up its shared state first and then starts its workers would.
    set names [distinctBucketArrays [expr {2 * $max}]]
    set made [lrange $names $max end]
    set names [lrange $names 0 $max-1]
    foreach name $made { tsv::set $name x 0 }
    # Machines drift (a shared VM more than most): each repetition measures
    # every thread count back to back, and the scaling is the median of the
    # repetitions' own ratios to one thread.
    # The control: each thread increments an array of its own interpreter,
    # touching nothing shared. It shows how this machine scales Tcl code.
    foreach shape {distinct made one plain} {
        # Half as many on one element, where a lock that gives way under
        # contention (an older build) may be many times slower.
        set n [expr {($::quick ? 60000 : 200000) / ($shape eq "one" ? 2 : 1)}]
        set arrays [dict get [dict create distinct $names made $made one [lrepeat $max shared] \
                plain [lrepeat $max plain]] $shape]
        foreach c $counts { scaleRun [lrange $threads 0 $c-1] [lrange $arrays 0 $c-1] [expr {$n / 10}] }
        set rates [dict create]
        set ratios [dict create]
        set totals [dict create]
        for {set r 0} {$r < $::reps} {incr r} {
            foreach c $counts {
                set rate [scaleRun [lrange $threads 0 $c-1] [lrange $arrays 0 $c-1] $n]
                dict lappend rates $c $rate
                if {$c == 1} { set one $rate }
                dict lappend ratios $c [expr {$rate / ($c * $one)}]
                dict lappend totals $c [expr {$rate / $one}]
            }
        }
        # ratio: each thread's share against one thread alone; total: all
        # of them together against one thread alone.
        foreach c $counts {
            report scale.$shape.$c.per_s [median [dict get $rates $c]]
            report scale.$shape.$c.ratio [median [dict get $ratios $c]]
            report scale.$shape.$c.total [median [dict get $totals $c]]
        }
    }
    foreach t $threads { lanyx::release -wait $t }
    report scale.cores $cores
}

# ---- pools ---------------------------------------------------------------

# Runs jobs on W tclsh subprocesses, keeping each busy; returns microseconds.
proc pipePoolRun {chans jobs} {
    set t0 [clock microseconds]
    set ::pipeLeft [llength $jobs]
    set ::pipeJobs $jobs
    foreach chan $chans {
        fileevent $chan readable [list pipePoolReply $chan]
        pipePoolFeed $chan
    }
    while {$::pipeLeft > 0} { vwait ::pipeLeft }
    foreach chan $chans { fileevent $chan readable {} }
    expr {[clock microseconds] - $t0}
}
proc pipePoolFeed {chan} {
    if {[llength $::pipeJobs]} {
        set ::pipeJobs [lassign $::pipeJobs job]
        puts $chan "s $job"
        flush $chan
    }
}
proc pipePoolReply {chan} {
    gets $chan
    incr ::pipeLeft -1
    pipePoolFeed $chan
}

proc poolRun {pool jobs} {
    set t0 [clock microseconds]
    set ids {}
    foreach job $jobs { lappend ids [tpool::post -nowait $pool $job] }
    while {[llength $ids]} {
        foreach id [tpool::wait $pool $ids ids] { tpool::get $pool $id }
    }
    expr {[clock microseconds] - $t0}
}

proc trivialJobs {pool n} {
    for {set i 0} {$i < $n} {incr i} {
        set id [tpool::post $pool {set x 1}]
        tpool::wait $pool [list $id]
        tpool::get $pool $id
    }
}

proc group_pool {} {
    if {[info commands tpool::create] eq ""} {
        puts "skipped pool: no tpool commands"
        return
    }
    set cores [cores]
    set max [expr {min($cores, 8)}]
    set counts {}
    for {set c 1} {$c <= $max} {set c [expr {$c * 2}]} { lappend counts $c }
    if {[lindex $counts end] != $max} { lappend counts $max }
    eval $::jobProcs
    # A job of a few milliseconds.
    set spins [expr {$::quick ? 20000 : 50000}]
    set job [list spin $spins]
    spin 1000
    set perJob [medianUs 4 [list time $job 4]]
    report pool.job.us $perJob
    set chans {}
    for {set i 0} {$i < $max} {incr i} {
        set chan [peerOpen]
        peerAsk $chan [string map {\n ;} $::jobProcs]
        lappend chans $chan
    }
    foreach w $counts {
        set k [expr {4 * $w}]
        set jobs [lrepeat $k $job]
        set pool [tpool::create -minworkers $w -maxworkers $w -initcmd $::jobProcs]
        poolRun $pool [lrange $jobs 0 $w-1]
        # Speeds drift from one moment to the next on a shared machine: the
        # speedups are the median of each repetition's own ratio.
        set a {} ; set b {} ; set s {} ; set sa {} ; set sb {}
        for {set r 0} {$r < $::reps} {incr r} {
            # Untimed work first: a CPU idle a moment ago may start slow.
            time $job 2
            set serial [usPer 1 [list time $job $k]]
            set pooled [poolRun $pool $jobs]
            set piped [pipePoolRun [lrange $chans 0 $w-1] $jobs]
            lappend s $serial ; lappend a $pooled ; lappend b $piped
            lappend sa [expr {double($serial) / $pooled}]
            lappend sb [expr {double($serial) / $piped}]
        }
        report pool.serial.$w.us [median $s]
        report pool.lanyx.$w.us [median $a]
        report pool.pipe.$w.us [median $b]
        report pool.lanyx.$w.speedup [median $sa]
        report pool.pipe.$w.speedup [median $sb]
        tpool::release $pool
    }
    foreach chan $chans { peerClose $chan }
}

# Trivial jobs, one at a time, against one round trip through the pipe pool.
proc group_trivial {} {
    if {[info commands tpool::create] eq ""} {
        puts "skipped trivial: no tpool commands"
        return
    }
    set pool [tpool::create -minworkers 1 -maxworkers [expr {min([cores], 8)}]]
    set chan [peerOpen]
    peerAsk $chan {set x 1}
    set n [size 5000]
    set a {} ; set b {}
    trivialJobs $pool 100
    for {set r 0} {$r < $::reps} {incr r} {
        lappend a [usPer $n [list trivialJobs $pool $n]]
        lappend b [usPer $n [list pipeSyncLoop $chan $n]]
    }
    report pool.trivial.us [median $a]
    report pool.trivial.pipe.us [median $b]
    tpool::release $pool
    peerClose $chan
}

# ---- thread start against process spawn --------------------------------

proc createLoop {n} {
    for {set i 0} {$i < $n} {incr i} {
        set t [lanyx::create]
        lanyx::release -wait $t
    }
}
proc spawnLoop {n} {
    for {set i 0} {$i < $n} {incr i} {
        set chan [peerOpen]
        peerAsk $chan {set x 1}
        peerClose $chan
    }
}

# The control: what Tcl itself spends on a new interpreter (Tcl_CreateInterp
# and Tcl_Init, which every new thread needs) and its deletion, in this thread.
proc interpLoop {n} {
    for {set i 0} {$i < $n} {incr i} { interp delete [interp create] }
}

proc group_create {} {
    set n [size 100]
    set m [size 40]
    set a {} ; set b {} ; set c {}
    createLoop 2 ; spawnLoop 2 ; interpLoop 2
    for {set r 0} {$r < $::reps} {incr r} {
        lappend a [usPer $n [list createLoop $n]]
        lappend b [usPer $m [list spawnLoop $m]]
        lappend c [usPer $n [list interpLoop $n]]
    }
    report create.thread.us [median $a]
    report create.process.us [median $b]
    report create.interp.us [median $c]
}

# ---- resident memory --------------------------------------------------

proc group_memory {} {
    # Threads stay until the end: memory that a released thread gives back
    # would otherwise be counted again for the next ones.
    set n 40
    set a {} ; set b {}
    # A first thread brings in what all threads share (the notifier thread, allocator pools).
    set threads [list [lanyx::create]]
    lanyx::send [lindex $threads 0] {set x 1}
    for {set r 0} {$r < $::reps} {incr r} {
        set before [rssKb]
        set batch {}
        for {set i 0} {$i < $n} {incr i} { lappend batch [lanyx::create] }
        foreach t $batch { lanyx::send $t {set x 1} }
        lappend a [expr {double([rssKb] - $before) / $n}]
        lappend threads {*}$batch
        set chan [peerOpen]
        peerAsk $chan {set x 1}
        lappend b [peerAsk $chan rss]
        peerClose $chan
    }
    foreach t $threads { lanyx::release -wait $t }
    report memory.thread.kb [median $a]
    report memory.process.kb [median $b]
}

# ---- send with many registered threads ------------------------------------

proc group_many {} {
    # The target first: Tcl keeps its per-thread notifiers newest first and
    # walks that list on every queued event and every alert, so the oldest
    # thread is the slowest to reach through Tcl. A second target made after
    # the others is the control that shows the walk. Each repetition makes
    # the others afresh and measures the three counts one after the other,
    # so that a slow spell of the machine colours all of them alike.
    set t [lanyx::create]
    lanyx::send $t {set x 0}
    set n [size 5000]
    set figures [dict create]
    for {set r 0} {$r < $::reps} {incr r} {
        set threads {}
        foreach others {1 100 500} {
            # The calling thread is the first other one.
            while {[llength $threads] < $others - 1} { lappend threads [lanyx::create] }
            syncLoop $t [expr {$n / 5}]
            dict lappend figures $others [usPer $n [list syncLoop $t $n]]
        }
        set newest [lanyx::create]
        syncLoop $newest [expr {$n / 5}]
        dict lappend figures newest [usPer $n [list syncLoop $newest $n]]
        set count [llength [lanyx::names]]
        foreach th [linsert $threads 0 $newest] { lanyx::release -wait $th }
    }
    report many.count $count
    report many.one.us [median [dict get $figures 1]]
    report many.hundred.us [median [dict get $figures 100]]
    report many.many.us [median [dict get $figures 500]]
    report many.newest.us [median [dict get $figures newest]]
    lanyx::release -wait $t
}

# ---- a queue on one shared list: producers and consumers ------------------

# Producers append at the tail, keeping the queue short (a long list makes
# every pop at the head move the whole list); consumers pop at the head,
# looking again at once when it is empty, until they take a "stop".
set queueProcs {
    proc produce {n} {
        for {set i 0} {$i < $n} {incr i} {
            tsv::lpush pcq items $i end
            if {($i & 63) == 0} { while {[tsv::llength pcq items] > 1000} {} }
        }
    }
    proc consume {} {
        set got 0
        while 1 {
            set v [tsv::lpop pcq items]
            if {$v eq ""} continue
            if {$v eq "stop"} break
            incr got
        }
        return $got
    }
}

proc group_queue {} {
    set n [size 20000]
    foreach {producers consumers} {1 1 4 4} {
        set ps {} ; set cs {}
        for {set i 0} {$i < $producers} {incr i} { lappend ps [lanyx::create] }
        for {set i 0} {$i < $consumers} {incr i} { lappend cs [lanyx::create] }
        foreach th [concat $ps $cs] { lanyx::send $th $::queueProcs }
        set values {}
        for {set r 0} {$r <= $::reps} {incr r} {
            tsv::set pcq items {}
            unset -nocomplain ::qdone
            set t0 [clock microseconds]
            foreach th $cs { lanyx::send -async $th consume ::qdone($th) }
            foreach th $ps { lanyx::send -async $th [list produce $n] ::qdone($th) }
            while {[array size ::qdone] < $producers} { vwait ::qdone }
            foreach th $cs { tsv::lpush pcq items stop end }
            while {[array size ::qdone] < $producers + $consumers} { vwait ::qdone }
            set got 0
            foreach th $cs { incr got $::qdone($th) }
            if {$got != $producers * $n} { error "consumers took $got of [expr {$producers * $n}]" }
            # The first round warms up.
            if {$r > 0} {
                lappend values [expr {1e6 * $got / ([clock microseconds] - $t0)}]
            }
        }
        report queue.$producers.per_s [median $values]
        foreach th [concat $ps $cs] { lanyx::release -wait $th }
    }
}

# ---- a bound array against an unbound one and against sqlite3 ------------

# Every write stores a value not stored before (a write of the value already
# there commits nothing, and would time nothing).
proc storeSet {name n} {
    set run [incr ::storeRun]
    for {set i 0} {$i < $n} {incr i} { tsv::set $name k[expr {$i % 1000}] $run.$i }
}
# n updates of ten keys, each update one tsv::lock script.
proc storeLock10 {name n} {
    set run [incr ::storeRun]
    for {set i 0} {$i < $n} {incr i} {
        tsv::lock $name {
            for {set j 0} {$j < 10} {incr j} { tsv::set $name t$j $run.$i }
        }
    }
}
# Microseconds per write of threads writers, each making n durable writes
# of its own keys into the bound array name, all started at once.
proc storeWriters {name threads n} {
    set run [incr ::storeRun]
    tsv::set storeSync ready 0
    tsv::set storeSync done 0
    set ids {}
    for {set t 0} {$t < $threads} {incr t} {
        set id [lanyx::create]
        lappend ids $id
        lanyx::send -async $id [list apply {{name t run n} {
            tsv::incr storeSync ready
            while {[tsv::get storeSync ready] >= 0} { after 0 }
            for {set i 0} {$i < $n} {incr i} { tsv::set $name w$t.[expr {$i % 100}] $run.$i }
            tsv::incr storeSync done
        }} $name $t $run $n]
    }
    while {[tsv::get storeSync ready] < $threads} { after 1 }
    set t0 [clock microseconds]
    tsv::set storeSync ready -1
    while {[tsv::get storeSync done] < $threads} { after 1 }
    set us [expr {double([clock microseconds] - $t0) / ($threads * $n)}]
    foreach id $ids { lanyx::release -wait $id }
    return $us
}
# n pushes onto the bound list name(list), which holds items items.
proc storePush {name items n} {
    tsv::set $name list [lrepeat $items item]
    set t0 [clock microseconds]
    for {set i 0} {$i < $n} {incr i} { tsv::lappend $name list x$i }
    expr {double([clock microseconds] - $t0) / $n}
}
proc storeGet {name n} { for {set i 0} {$i < $n} {incr i} { set v [tsv::get $name k[expr {$i % 1000}]] } }
proc sqliteSet {n} {
    for {set i 0} {$i < $n} {incr i} {
        set k k[expr {$i % 1000}]
        db eval {INSERT OR REPLACE INTO kv VALUES($k, $i)}
    }
}
proc sqliteGet {n} {
    for {set i 0} {$i < $n} {incr i} {
        set k k[expr {$i % 1000}]
        set v [db onecolumn {SELECT v FROM kv WHERE k = $k}]
    }
}

proc group_store {} {
    if {[catch {package require Lanyxlmdb} msg]} {
        puts "skipped store: no Lanyxlmdb ($msg)"
        return
    }
    set dir [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
        lanyx-bench-store-[pid]]
    file delete -force $dir
    file mkdir $dir
    # Durable by default: every tsv::set on the bound array is one commit
    # flushed to disk before it returns.
    tsv::array bind bound lmdb:[file join $dir lmdb]
    tsv::array bind fast lmdb:[file join $dir lmdb-nosync]?sync=none
    set haveSqlite [expr {![catch {package require sqlite3}]}]
    if {$haveSqlite} {
        # The same durability: each INSERT its own transaction, the log
        # flushed at every commit.
        sqlite3 db [file join $dir sqlite.db]
        db eval {PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL}
        db eval {CREATE TABLE kv (k TEXT PRIMARY KEY, v)}
    } else {
        puts "skipped sqlite3: package sqlite3 not found"
    }
    set writes [size 2000]
    set reads [size 200000]
    set locks [size 500]
    set perWriter [size 1000]
    set pushes [size 200]
    storeSet bound 1000 ; storeSet plain 1000 ; storeSet fast 1000
    if {$haveSqlite} { sqliteSet 1000 }
    set values [dict create]
    for {set r 0} {$r < $::reps} {incr r} {
        foreach name {bound plain fast} {
            dict lappend values $name.set [expr {1000 * [usPer $writes [list storeSet $name $writes]]}]
            dict lappend values $name.get [expr {1000 * [usPer $reads [list storeGet $name $reads]]}]
        }
        if {$haveSqlite} {
            dict lappend values sqlite.set [expr {1000 * [usPer $writes [list sqliteSet $writes]]}]
            dict lappend values sqlite.get [expr {1000 * [usPer $reads [list sqliteGet $reads]]}]
        }
        dict lappend values bound.lock10 [expr {1000 * [usPer $locks [list storeLock10 bound $locks]]}]
        # One writer thread and four, the same way, in the same run.
        dict lappend values bound.writers1 [expr {1000 * [storeWriters bound 1 $perWriter]}]
        dict lappend values bound.writers4 [expr {1000 * [storeWriters bound 4 $perWriter]}]
        dict lappend values fast.push100 [expr {1000 * [storePush fast 100 $pushes]}]
        dict lappend values fast.push10000 [expr {1000 * [storePush fast 10000 $pushes]}]
    }
    dict for {key list} $values {
        report store.$key.ns [median $list]
    }
    tsv::array unbind bound
    tsv::array unbind fast
    if {$haveSqlite} { db close }
    file delete -force $dir
}

# ---- CPU used while idle -----------------------------------------------

# User plus system CPU time of this process so far, in seconds (/proc/self/stat).
proc cpuSeconds {} {
    set f [open /proc/self/stat]
    set text [read $f]
    close $f
    # The command name may hold spaces: fields are counted after its ")".
    set fields [string range $text [expr {[string last ")" $text] + 2}] end]
    set ticks [expr {[lindex $fields 11] + [lindex $fields 12]}]
    expr {double($ticks) / $::clockTicks}
}

# 50 threads and 2 pools, each busy with quick hand-offs a moment ago, then
# left idle for 5 s: the share of one core the whole process uses meanwhile.
proc group_idle {} {
    set ::clockTicks 100
    catch {set ::clockTicks [exec getconf CLK_TCK]}
    set threads {}
    for {set i 0} {$i < 50} {incr i} { lappend threads [lanyx::create] }
    foreach t $threads { syncLoop $t 50 }
    set pools {}
    if {[info commands tpool::create] ne ""} {
        for {set i 0} {$i < 2} {incr i} {
            set pool [tpool::create -minworkers 2 -maxworkers 2]
            trivialJobs $pool 50
            lappend pools $pool
        }
    }
    set seconds [expr {$::quick ? 2 : 5}]
    set t0 [clock microseconds]
    set cpu0 [cpuSeconds]
    after [expr {$seconds * 1000}] {set ::idleDone 1}
    vwait ::idleDone
    set cpu [expr {[cpuSeconds] - $cpu0}]
    set took [expr {([clock microseconds] - $t0) / 1e6}]
    report idle.cpu.pct [expr {100.0 * $cpu / $took}]
    report idle.seconds $took
    foreach pool $pools { tpool::release $pool }
    foreach t $threads { lanyx::release -wait $t }
}

group_$group
