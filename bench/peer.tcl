# peer.tcl --
#
#	The other end of the pipe comparisons: a plain tclsh that reads one
#	request per line from standard input, "s script" (answer wanted) or
#	"a script" (no answer), evaluates it at global level and, for "s",
#	writes the result as one line. Ends at end of file.

proc rss {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp {VmRSS:\s+(\d+)} $text -> kb
    return $kb
}

fconfigure stdin -buffering full -translation binary
fconfigure stdout -buffering full -translation binary
while {[gets stdin line] >= 0} {
    set wanted [string equal -length 1 $line s]
    if {[catch {uplevel #0 [string range $line 2 end]} result]} {
        set result "error: $result"
    }
    if {$wanted} {
        puts [string map {\n { }} $result]
        flush stdout
    }
}
