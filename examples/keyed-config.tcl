# keyed-config.tcl --
#
#	Shared configuration in a keyed list: one shared-variable element holds
#	a nested record of settings, addressed by key paths such as db.port.
#	Worker threads read the settings they need; when the main thread changes
#	one, every thread sees the change at its next read. Each keyed-list
#	command is atomic, so no reader ever sees half an update.
#
#	usage: tclsh examples/keyed-config.tcl ?builddir?

set buildDir [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] .. build]}]
set auto_path [linsert $auto_path 0 [file normalize $buildDir]]
package require Lanyx

proc check {what got want} {
    if {$got ne $want} {
        puts stderr "FAILED: $what is \"$got\", expected \"$want\""
        exit 1
    }
}

# The whole configuration, set in one atomic step.
tsv::keylset app config \
    name      "order service" \
    db.host   localhost \
    db.port   5432 \
    log.level info \
    log.file  /var/log/orders.log
puts "top-level keys: [tsv::keylkeys app config]"
puts "db keys:        [tsv::keylkeys app config db]"
puts "stored text:    [tsv::get app config]"
check "top-level keys" [tsv::keylkeys app config] {name db log}

# Workers read settings by path from their own threads.
set reader {
    proc describe {} {
        set host [tsv::keylget app config db.host]
        set port [tsv::keylget app config db.port]
        set level [tsv::keylget app config log.level]
        return "db $host:$port, log level $level"
    }
}
set workers {}
foreach i {1 2} {
    set t [lanyx::create]
    lanyx::send $t $reader
    lappend workers $t
}
foreach t $workers { puts "$t sees: [lanyx::send $t describe]" }

# A change made here is seen by every thread at its next read.
tsv::keylset app config log.level debug db.port 6543
puts "after changing log.level and db.port:"
foreach t $workers {
    set seen [lanyx::send $t describe]
    puts "$t sees: $seen"
    check "what $t sees" $seen "db localhost:6543, log level debug"
}

# A worker adds a setting of its own; optional settings are read with a
# variable, so that a missing one is no error.
lanyx::send [lindex $workers 0] {tsv::keylset app config cache.size 256}
foreach path {cache.size cache.ttl} {
    if {[tsv::keylget app config $path value]} {
        puts "$path = $value"
    } else {
        puts "$path is not set"
    }
}
check "cache.size" [tsv::keylget app config cache.size] 256
check "cache.ttl exists" [tsv::keylget app config cache.ttl v] 0

# Removing the last entry of a level removes the level.
tsv::keyldel app config cache.size
puts "after deleting cache.size: [tsv::keylkeys app config]"
check "keys after the deletion" [tsv::keylkeys app config] {name db log}

# A handle on the element runs the same commands without naming it again.
set cfg [tsv::object app config]
puts "through the handle $cfg: name = [$cfg keylget name]"
check "name through the handle" [$cfg keylget name] "order service"

# A missing key is an error with a clear message.
catch {tsv::keylget app config db.user} msg
puts "reading db.user: $msg"
check "the error" $msg {key "db.user" not found}

foreach t $workers { lanyx::release -wait $t }
puts "OK"
