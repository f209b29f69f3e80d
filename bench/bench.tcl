# bench.tcl --
#
#	The benchmark suite: measures the package side by side with what a Tcl
#	user would use instead (tclsh subprocesses over pipes, plain Tcl in one
#	interpreter) and with the machine's floor, and prints one table with the
#	ratios and whether each goal is met. Only ratios within one run mean
#	anything; every figure is the median of several repetitions.
#
#	    tclsh bench/bench.tcl ?--build dir? ?--baseline dir? ?--quick? ?--reps n?
#
#	Each group of figures runs in a tclsh of its own (figures.tcl) under a
#	time limit; the suite starts and ends every process it uses. The
#	latency groups run a second time pinned to two CPUs (taskset -c 0,1),
#	where spinning helps least. --baseline names another build (one that
#	blocks without spinning, say): its latency groups run in the same
#	suite, pinned and not, and extra rows compare the two builds.

set here [file dirname [file normalize [info script]]]
set build [file join [file dirname $here] build]
set quick 0
set reps ""
set baseline ""
for {set i 0} {$i < [llength $argv]} {incr i} {
    switch -- [lindex $argv $i] {
        --build { set build [lindex $argv [incr i]] }
        --quick { set quick 1 }
        --reps  { set reps [lindex $argv [incr i]] }
        --baseline { set baseline [file normalize [lindex $argv [incr i]]] }
        default {
            puts stderr "usage: tclsh bench.tcl ?--build dir? ?--baseline dir? ?--quick? ?--reps n?"
            exit 2
        }
    }
}
set build [file normalize $build]
if {$reps eq ""} { set reps [expr {$quick ? 3 : 5}] }
set tclsh [info nameofexecutable]
set limit [expr {$quick ? 30 : 90}]    ;# seconds per group

# ---- running the groups -------------------------------------------------

# Runs a command as a child under the time limit; returns its output, or
# raises an error after killing it.
proc runChild {cmd} {
    set chan [open |[concat $cmd [list 2>@1]] r]
    fconfigure $chan -blocking 0
    set ::childOut ""
    set ::childDone 0
    fileevent $chan readable [list childRead $chan]
    set timer [after [expr {$::limit * 1000}] {set ::childDone timeout}]
    vwait ::childDone
    after cancel $timer
    if {$::childDone eq "timeout"} {
        foreach pid [pid $chan] { catch {exec kill -9 $pid} }
        catch {close $chan}
        error "over the limit of $::limit s"
    }
    fconfigure $chan -blocking 1
    if {[catch {close $chan} msg]} {
        error "failed: [string trim $::childOut] $msg"
    }
    return $::childOut
}
proc childRead {chan} {
    append ::childOut [read $chan]
    if {[eof $chan]} { set ::childDone 1 }
}

set results [dict create]
set skipped {}
# Runs one group; its figures go into results with prefix before their names.
proc runGroup {name cmd {prefix ""}} {
    set t0 [clock milliseconds]
    puts -nonewline stderr "  $prefix$name ..."
    flush stderr
    if {[catch {runChild $cmd} out]} {
        # The first line says why; the rest is the child's errorInfo.
        set why [lindex [split $out \n] 0]
        puts stderr " $why"
        lappend ::skipped "$prefix$name: $why"
        return
    }
    foreach line [split $out \n] {
        if {[regexp {^skipped (.*)} $line -> why]} {
            lappend ::skipped $why
        } elseif {[llength $line] == 2 && [string is double -strict [lindex $line 1]]} {
            dict set ::results $prefix[lindex $line 0] [lindex $line 1]
        } elseif {[string trim $line] ne ""} {
            puts stderr "\n    $line"
        }
    }
    puts stderr " [format %.1f [expr {([clock milliseconds] - $t0) / 1000.0}]] s"
}

# The C++ floor, both forms: floor.us (blocking) and floor.spin.us.
proc runFloor {build pin prefix} {
    set floor [file join $build bench lanyx-floor]
    if {![file executable $floor]} {
        lappend ::skipped "${prefix}floor: $floor not built"
        return
    }
    if {[catch {runChild [concat $pin [list $floor [expr {$::quick ? 5000 : 20000}] $::reps]]} out]} {
        lappend ::skipped "${prefix}floor: $out"
        return
    }
    set blocking {} ; set spinning {}
    foreach line [split [string trim $out] \n] {
        lappend blocking [lindex $line 0]
        lappend spinning [lindex $line 1]
    }
    foreach key {floor.us floor.spin.us} values [list $blocking $spinning] {
        set values [lsort -real $values]
        dict set ::results $prefix$key [lindex $values [expr {[llength $values] / 2}]]
    }
}

# The C++ floor for one contended element: floor.contend.T.per_s and .total
# (all T threads against one thread), the median of the repetitions.
proc runContendFloor {build pin prefix} {
    set floor [file join $build bench lanyx-floor]
    if {![file executable $floor]} {
        return
    }
    set cores 1
    catch {set cores [exec {*}$pin nproc]}
    set most [expr {min($cores, 8)}]
    set count [expr {$::quick ? 200000 : 1000000}]
    if {[catch {runChild [concat $pin [list $floor contend $count $::reps $most]]} out]} {
        lappend ::skipped "${prefix}contended floor: $out"
        return
    }
    set rates [dict create] ; set totals [dict create]
    foreach line [split [string trim $out] \n] {
        lassign $line t rate
        if {$t == 1} { set one $rate }
        dict lappend rates $t $rate
        dict lappend totals $t [expr {$rate / $one}]
    }
    foreach t [dict keys $rates] {
        foreach {kind values} [list per_s [dict get $rates $t] total [dict get $totals $t]] {
            set values [lsort -real $values]
            set median [lindex $values [expr {[llength $values] / 2}]]
            dict set ::results ${prefix}floor.contend.$t.$kind $median
        }
    }
}

set start [clock milliseconds]
puts stderr "Lanyx benchmarks ([expr {$quick ? "quick" : "full"}], median of $reps), build $build"
set pin {}
if {[auto_execok taskset] ne "" && ![catch {exec taskset -c 0,1 [info nameofexecutable] << exit}]} {
    set pin {taskset -c 0,1}
} else {
    lappend skipped "pinned runs: taskset -c 0,1 is not available here"
}
proc figures {build group} {
    list $::tclsh [file join $::here figures.tcl] $build $group $::quick $::reps
}
runFloor $build {} ""
runContendFloor $build {} ""
foreach group {send tsv scale queue pool trivial create memory many store idle} {
    runGroup $group [figures $build $group]
}
# Run pinned too (and for a baseline build): the latencies, the sends among
# many threads, and the threads meeting on shared elements.
set latencyGroups {send trivial many}
set pinnedGroups [concat $latencyGroups scale]
if {[llength $pin]} {
    runFloor $build $pin pin.
    runContendFloor $build $pin pin.
    foreach group $pinnedGroups {
        runGroup $group [concat $pin [figures $build $group]] pin.
    }
}
if {$baseline ne ""} {
    puts stderr "Baseline build $baseline"
    foreach group [concat $latencyGroups tsv scale queue idle] {
        runGroup $group [figures $baseline $group] base.
    }
    if {[llength $pin]} {
        foreach group $pinnedGroups {
            runGroup $group [concat $pin [figures $baseline $group]] base.pin.
        }
    }
}

# ---- the table ------------------------------------------------------------

proc has {args} {
    foreach key $args { if {![dict exists $::results $key]} { return 0 } }
    return 1
}
proc get {key} { expr {double([dict get $::results $key])} }

set rows {}
# row: figure, our value, compared with, its value, ratio, goal text, met (1/0/"")
proc row {figure ours other theirs ratio goal met} {
    lappend ::rows [list $figure $ours $other $theirs $ratio $goal $met]
}
proc us {v} { format "%.1f µs" $v }
proc ns {v} { format "%.0f ns" $v }
proc rate {v} {
    if {$v >= 1e6} { return [format "%.2f M/s" [expr {$v / 1e6}]] }
    format "%.0f k/s" [expr {$v / 1e3}]
}
proc fmtRatio {r} { format "%.2f×" $r }
proc le {r g} { expr {$r <= $g} }
proc ge {r g} { expr {$r >= $g} }

# The latency rows, for the plain run (prefix "") and the pinned one (pin.).
proc latencyRows {prefix label} {
    if {[has ${prefix}send.sync.us ${prefix}floor.us]} {
        set r [expr {[get ${prefix}send.sync.us] / [get ${prefix}floor.us]}]
        row "sync send round trip$label" [us [get ${prefix}send.sync.us]] \
            "C++ mutex+cond ping-pong" [us [get ${prefix}floor.us]] [fmtRatio $r] "≤ 1×" [le $r 1]
    }
    if {[has ${prefix}send.sync.us ${prefix}floor.spin.us]} {
        set r [expr {[get ${prefix}send.sync.us] / [get ${prefix}floor.spin.us]}]
        row "sync send round trip$label" [us [get ${prefix}send.sync.us]] \
            "C++ spin-then-park ping-pong" [us [get ${prefix}floor.spin.us]] [fmtRatio $r] \
            "(floor)" ""
    }
    if {[has ${prefix}send.sync.us ${prefix}send.pipe.us]} {
        set r [expr {[get ${prefix}send.sync.us] / [get ${prefix}send.pipe.us]}]
        row "sync send round trip$label" [us [get ${prefix}send.sync.us]] "tclsh over a pipe" \
            [us [get ${prefix}send.pipe.us]] [fmtRatio $r] "≤ 0.6×" [le $r 0.6]
    }
    if {[has ${prefix}async.lanyx.per_s ${prefix}async.pipe.per_s]} {
        set r [expr {[get ${prefix}async.lanyx.per_s] / [get ${prefix}async.pipe.per_s]}]
        row "async send throughput$label" [rate [get ${prefix}async.lanyx.per_s]] \
            "the same through a pipe" [rate [get ${prefix}async.pipe.per_s]] [fmtRatio $r] \
            "≥ 2×" [ge $r 2]
    }
    if {[has ${prefix}pool.trivial.us ${prefix}pool.trivial.pipe.us]} {
        set r [expr {[get ${prefix}pool.trivial.us] / [get ${prefix}pool.trivial.pipe.us]}]
        row "tpool: trivial job (post+wait+get)$label" [us [get ${prefix}pool.trivial.us]] \
            "the pipe pool" [us [get ${prefix}pool.trivial.pipe.us]] [fmtRatio $r] "≤ 0.5×" [le $r 0.5]
    }
}

# Sync sends to the oldest thread with 100 and 500 others alive (Tcl's
# per-thread list is walked newest first), for the plain and pinned runs.
proc manyRows {prefix label} {
    foreach {key others goal} {many.hundred.us 100 1.1 many.many.us 500 1.2} {
        if {![has ${prefix}many.one.us $prefix$key]} continue
        set r [expr {[get $prefix$key] / [get ${prefix}many.one.us]}]
        row "sync send, $others other threads$label" [us [get $prefix$key]] "with 1 other" \
            [us [get ${prefix}many.one.us]] [fmtRatio $r] "≤ ${goal}×" [le $r $goal]
    }
    if {[has ${prefix}many.one.us ${prefix}many.newest.us]} {
        set r [expr {[get ${prefix}many.newest.us] / [get ${prefix}many.one.us]}]
        row "control: the same, target made after the 500$label" [us [get ${prefix}many.newest.us]] \
            "with 1 other" [us [get ${prefix}many.one.us]] [fmtRatio $r] "(control)" ""
    }
}

# This build against the baseline build, both measured in this suite.
# goal: a limit on this build / baseline for times (baseline / this build
# for rates), or "" for none.
proc baselineRows {prefix label limit} {
    set goal [expr {$limit eq "" ? "(none)" : "≤ [format %g $limit]×"}]
    foreach {key what kind} {
        send.sync.us "sync send round trip" time
        async.lanyx.per_s "async send throughput" rate
        pool.trivial.us "tpool: trivial job" time
        many.one.us "sync send, 1 other thread" time
        many.hundred.us "sync send, 100 other threads" time
        many.many.us "sync send, 500 other threads" time
        tsv.set.ns "tsv::set, uncontended" ns
        tsv.get.ns "tsv::get, uncontended" ns
        tsv.incr.ns "tsv::incr, uncontended" ns
        tsv.queue.ns "tsv list as queue (push+pop), uncontended" ns
        scale.one.1.per_s "tsv::incr loop, one thread" rate
    } {
        if {![has $prefix$key base.$prefix$key]} continue
        set ours [get $prefix$key] ; set theirs [get base.$prefix$key]
        if {$kind in {time ns}} {
            set r [expr {$ours / $theirs}] ; set fmt [expr {$kind eq "ns" ? "ns" : "us"}]
        } else {
            set r [expr {$theirs / $ours}] ; set fmt rate
        }
        row "$what$label" [$fmt $ours] "the baseline build" [$fmt $theirs] [fmtRatio $r] \
            $goal [expr {$limit eq "" ? "" : [le $r $limit]}]
    }
}

latencyRows "" ""
foreach {op what} {set "set arr(k) \$i" get "set v \$arr(k)" incr "incr arr(k)" queue "lappend + lreplace"} {
    if {[has tsv.$op.ns tcl.$op.ns]} {
        set r [expr {[get tsv.$op.ns] / [get tcl.$op.ns]}]
        set name [expr {$op eq "queue" ? "tsv list as queue (push+pop)" : "tsv::$op in a proc"}]
        row $name [ns [get tsv.$op.ns]] "plain Tcl: $what" [ns [get tcl.$op.ns]] \
            [fmtRatio $r] "≤ 3×" [le $r 3]
    }
}
if {[has tsv.set.ns cmd.set.ns]} {
    set r [expr {[get tsv.set.ns] / [get cmd.set.ns]}]
    row "tsv::set in a proc" [ns [get tsv.set.ns]] "an uncompiled set (\$s arr(k) \$i)" \
        [ns [get cmd.set.ns]] [fmtRatio $r] "≤ 1.2×" [le $r 1.2]
}
foreach {op what} {set "\$s arr(k) \$i" get "set v \[\$s arr(k)\]"} {
    if {[has cmd.$op.ns tcl.$op.ns]} {
        set r [expr {[get cmd.$op.ns] / [get tcl.$op.ns]}]
        row "control: $what (s = set, not compiled)" [ns [get cmd.$op.ns]] "plain Tcl, compiled" \
            [ns [get tcl.$op.ns]] [fmtRatio $r] "(control)" ""
    }
}
# Threads on shared elements: own arrays (scaling, and against the same
# threads running the same loop on plain Tcl arrays), one element (all the
# threads together against one thread alone), and the C++ floor of the
# one-element shape. For the plain run and the pinned one.
proc scaleRows {prefix label} {
    if {![has ${prefix}scale.cores ${prefix}scale.distinct.1.per_s]} {
        return
    }
    set cores [get ${prefix}scale.cores]
    foreach shape {distinct made one plain} {
        if {![has ${prefix}scale.$shape.1.per_s]} continue
        set one [get ${prefix}scale.$shape.1.per_s]
        foreach key [lsort -dictionary [dict keys $::results ${prefix}scale.$shape.*.per_s]] {
            set t [lindex [split [string range $key [string length $prefix] end] .] 2]
            if {$t == 1} continue
            set r [get ${prefix}scale.$shape.$t.ratio]
            if {$shape in {distinct made}} {
                set goal "≥ 0.85× or ≥ plain Tcl"
                set met ""
                if {$t <= $cores} {
                    set met [ge $r 0.85]
                    if {[has ${prefix}scale.plain.$t.ratio]} {
                        set met [expr {$met || [ge $r [get ${prefix}scale.plain.$t.ratio]]}]
                    }
                }
                set name [expr {$shape eq "made" ? "$t threads, own arrays made by one thread (tsv::incr)"
                                : "$t threads, own arrays (tsv::incr)"}]
            } elseif {$shape eq "one"} {
                # All the threads together against one thread alone.
                set r [get ${prefix}scale.one.$t.total]
                set goals {2 0.8 8 0.5}
                if {[dict exists $goals $t]} {
                    set goal "≥ [dict get $goals $t]×"
                    set met [ge $r [dict get $goals $t]]
                } else {
                    set goal "(none)" ; set met ""
                }
                row "$t threads, one element (tsv::incr), all together$label" [rate [get $key]] \
                    "1 thread" [rate $one] [fmtRatio $r] $goal $met
                if {[has base.${prefix}scale.one.$t.total]} {
                    set b [get base.${prefix}scale.one.$t.total]
                    row "control: the same, baseline build$label" [fmtRatio $b] "this build" \
                        [fmtRatio $r] [fmtRatio [expr {$r / $b}]] "(control)" ""
                }
                continue
            } else {
                set goal "(control)" ; set met ""
                set name "$t threads, plain Tcl incr, nothing shared"
            }
            row "$name$label" [rate [get $key]] "$t × one thread" [rate [expr {$t * $one}]] \
                [fmtRatio $r] $goal $met
            if {$shape eq "distinct" && [has ${prefix}scale.plain.$t.ratio]} {
                set p [get ${prefix}scale.plain.$t.ratio]
                set rr [expr {$r / $p}]
                row "$t threads, own arrays against plain Tcl arrays$label" [fmtRatio $r] \
                    "plain Tcl, same threads and loop" [fmtRatio $p] [fmtRatio $rr] "≥ 0.9×" \
                    [expr {$t <= $cores ? [ge $rr 0.9] : ""}]
            }
        }
    }
    foreach key [lsort -dictionary [dict keys $::results ${prefix}floor.contend.*.per_s]] {
        set t [lindex [split [string range $key [string length $prefix] end] .] 2]
        if {$t == 1} continue
        row "C++ floor: $t threads, one std::mutex, a hash look-up and an add$label" \
            [rate [get $key]] "1 thread" [rate [get ${prefix}floor.contend.1.per_s]] \
            [fmtRatio [get ${prefix}floor.contend.$t.total]] "(reference)" ""
    }
}
scaleRows "" ""
foreach key [lsort -dictionary [dict keys $results pool.lanyx.*.us]] {
    set w [lindex [split $key .] 2]
    if {![has pool.serial.$w.us pool.pipe.$w.us pool.lanyx.$w.speedup]} continue
    set k [expr {4 * $w}]
    set workers [expr {$w == 1 ? "1 worker" : "$w workers"}]
    set speedup [get pool.lanyx.$w.speedup]
    set r [expr {$speedup / $w}]
    set met [expr {$w <= [get scale.cores] ? [ge $r 0.9] : ""}]
    row "tpool: $k CPU jobs, $workers" \
        [format "%.1f ms, speedup %.2f" [expr {[get $key] / 1e3}] $speedup] \
        "$w × serial speed" [format "%.1f ms serially" [expr {[get pool.serial.$w.us] / 1e3}]] \
        [fmtRatio $r] "≥ 0.9×" $met
    set r [expr {$speedup / [get pool.pipe.$w.speedup]}]
    row "tpool: $k CPU jobs, $workers" [format "speedup %.2f" $speedup] \
        "$w tclsh over pipes" [format "%.1f ms, speedup %.2f" [expr {[get pool.pipe.$w.us] / 1e3}] \
        [get pool.pipe.$w.speedup]] [fmtRatio $r] "(none)" ""
}
if {[has create.thread.us create.process.us]} {
    set r [expr {[get create.thread.us] / [get create.process.us]}]
    row "thread create + release -wait" [us [get create.thread.us]] "spawn tclsh + one reply" \
        [us [get create.process.us]] [fmtRatio $r] "≤ 0.25×" [le $r 0.25]
}
if {[has create.interp.us create.process.us]} {
    set r [expr {[get create.interp.us] / [get create.process.us]}]
    row "control: interp create + delete (Tcl_CreateInterp, Tcl_Init)" [us [get create.interp.us]] \
        "spawn tclsh + one reply" [us [get create.process.us]] [fmtRatio $r] "(control)" ""
}
if {[has memory.thread.kb memory.process.kb]} {
    set r [expr {[get memory.thread.kb] / [get memory.process.kb]}]
    row "resident memory per idle thread" [format "%.0f KB" [get memory.thread.kb]] \
        "one idle tclsh" [format "%.0f KB" [get memory.process.kb]] [fmtRatio $r] "≤ 0.5×" [le $r 0.5]
}
manyRows "" ""
if {[has queue.1.per_s queue.4.per_s]} {
    set r [expr {[get queue.4.per_s] / [get queue.1.per_s]}]
    row "tsv list as a queue, 4 producers + 4 consumers" [rate [get queue.4.per_s]] \
        "1 producer + 1 consumer" [rate [get queue.1.per_s]] [fmtRatio $r] "(none)" ""
    if {[has base.queue.4.per_s]} {
        set b [get base.queue.4.per_s]
        row "control: the same, baseline build" [rate $b] "this build" [rate [get queue.4.per_s]] \
            [fmtRatio [expr {[get queue.4.per_s] / $b}]] "(control)" ""
    }
}
# A bound array (package Lanyxlmdb) against an unbound one, and the
# durable write against sqlite3 doing the same.
if {[has store.bound.set.ns store.plain.set.ns]} {
    set r [expr {[get store.bound.set.ns] / [get store.plain.set.ns]}]
    row "tsv::set, array bound to lmdb (durable)" [us [expr {[get store.bound.set.ns] / 1e3}]] \
        "tsv::set, unbound" [ns [get store.plain.set.ns]] [fmtRatio $r] "(none)" ""
}
if {[has store.bound.get.ns store.plain.get.ns]} {
    set r [expr {[get store.bound.get.ns] / [get store.plain.get.ns]}]
    row "tsv::get, array bound to lmdb" [ns [get store.bound.get.ns]] "tsv::get, unbound" \
        [ns [get store.plain.get.ns]] [fmtRatio $r] "≤ 1.2×" [le $r 1.2]
}
if {[has store.bound.set.ns store.sqlite.set.ns]} {
    set r [expr {[get store.bound.set.ns] / [get store.sqlite.set.ns]}]
    row "tsv::set, array bound to lmdb (durable)" [us [expr {[get store.bound.set.ns] / 1e3}]] \
        "sqlite3 INSERT OR REPLACE (WAL, synchronous=FULL)" \
        [us [expr {[get store.sqlite.set.ns] / 1e3}]] [fmtRatio $r] "≤ 1.5×" [le $r 1.5]
}
if {[has store.bound.get.ns store.sqlite.get.ns]} {
    set r [expr {[get store.bound.get.ns] / [get store.sqlite.get.ns]}]
    row "tsv::get, array bound to lmdb" [ns [get store.bound.get.ns]] "sqlite3 SELECT by key" \
        [ns [get store.sqlite.get.ns]] [fmtRatio $r] "(none)" ""
}
if {[has store.bound.lock10.ns store.bound.set.ns]} {
    set r [expr {[get store.bound.lock10.ns] / [get store.bound.set.ns]}]
    row "ten-key update in one tsv::lock, bound to lmdb (durable)" \
        [us [expr {[get store.bound.lock10.ns] / 1e3}]] "one tsv::set, bound (durable)" \
        [us [expr {[get store.bound.set.ns] / 1e3}]] [fmtRatio $r] "≤ 1.5×" [le $r 1.5]
}
if {[has store.bound.writers4.ns store.bound.writers1.ns]} {
    # Throughput: writes per second of four threads against one.
    set r [expr {[get store.bound.writers1.ns] / [get store.bound.writers4.ns]}]
    row "durable writes/s, 4 threads into one bound array" \
        [rate [expr {1e9 / [get store.bound.writers4.ns]}]] "1 thread" \
        [rate [expr {1e9 / [get store.bound.writers1.ns]}]] [fmtRatio $r] "≥ 2.5×" [ge $r 2.5]
}
if {[has store.fast.push100.ns store.fast.push10000.ns]} {
    # A bound list is stored whole: every change writes all of it.
    set r [expr {[get store.fast.push10000.ns] / [get store.fast.push100.ns]}]
    row "tsv::lappend to a bound list of 10,000 items (sync=none)" \
        [us [expr {[get store.fast.push10000.ns] / 1e3}]] "to one of 100 items" \
        [us [expr {[get store.fast.push100.ns] / 1e3}]] [fmtRatio $r] "(none)" ""
}
if {[has store.fast.set.ns store.plain.set.ns]} {
    set r [expr {[get store.fast.set.ns] / [get store.plain.set.ns]}]
    row "control: tsv::set, bound with sync=none" [us [expr {[get store.fast.set.ns] / 1e3}]] \
        "tsv::set, unbound" [ns [get store.plain.set.ns]] [fmtRatio $r] "(control)" ""
}
if {[has idle.cpu.pct]} {
    set pct [get idle.cpu.pct]
    row "CPU of an idle process (50 threads, 2 pools)" [format "%.2f%% of a core" $pct] \
        "one core, over [format %.1f [get idle.seconds]] s" "100%" [format "%.4f×" [expr {$pct / 100}]] \
        "< 1%" [expr {$pct < 1}]
}
if {[has base.idle.cpu.pct]} {
    row "control: the same, baseline build" [format "%.2f%% of a core" [get base.idle.cpu.pct]] \
        "one core" "100%" [format "%.4f×" [expr {[get base.idle.cpu.pct] / 100}]] "(control)" ""
}
latencyRows pin. " (taskset -c 0,1)"
manyRows pin. " (taskset -c 0,1)"
scaleRows pin. " (taskset -c 0,1)"
baselineRows "" "" ""
baselineRows pin. " (taskset -c 0,1)" 1.05

set header {figure Lanyx {compared with} value ratio goal met}
set table [list $header]
set metCount 0 ; set goalCount 0
foreach r $rows {
    lassign $r figure ours other theirs ratio goal met
    if {$met eq ""} {
        set mark "-"
    } else {
        incr goalCount
        if {$met} { incr metCount ; set mark yes } else { set mark NO }
    }
    lappend table [list $figure $ours $other $theirs $ratio $goal $mark]
}
# Markdown table, so that it can go into the README as printed.
foreach line $table {
    puts "| [join $line { | }] |"
    if {$line eq $header} { puts "|[string repeat ---| [llength $header]]" }
}
puts ""
puts "Goals met: $metCount of $goalCount."
foreach s $skipped { puts "Skipped: $s" }
puts [format "Run took %.0f s." [expr {([clock milliseconds] - $start) / 1000.0}]]
