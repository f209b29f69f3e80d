# timelimit.tcl --
#
#	Runs a command under a time limit where no timeout(1) exists (Windows):
#	    tclsh timelimit.tcl seconds command ?arg ...?
#	The command reads this script's standard input and writes to its
#	standard error; its standard output is copied to this script's. Exits
#	with the command's status, or, as timeout(1) does, with 124 after
#	killing the command when it has not ended in time.

set seconds [lindex $argv 0]
set command [lrange $argv 1 end]
set chan [open |[list {*}$command <@ stdin 2>@ stderr] r]
fconfigure $chan -translation binary -blocking 0
fconfigure stdout -translation binary
proc copied {args} {
    set ::state copied
}
fcopy $chan stdout -command copied
set timer [after [expr {int($seconds * 1000)}] [list set ::state timeout]]
vwait ::state
if {$::state eq "timeout"} {
    foreach pid [pid $chan] {
        if {$tcl_platform(platform) eq "windows"} {
            catch {exec taskkill /F /PID $pid}
        } else {
            catch {exec kill -9 $pid}
        }
    }
    catch {close $chan}
    exit 124
}
after cancel $timer
fconfigure $chan -blocking 1
if {[catch {close $chan} message options]} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "CHILDSTATUS"} {
        exit [lindex $code 2]
    }
    puts stderr $message
    exit 1
}
exit 0
