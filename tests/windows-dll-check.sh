#!/bin/sh
# Checks a Windows DLL of the build with objdump -p: it imports only
# Windows' own DLLs (no C++, gcc or thread runtime of MinGW, no Tcl DLL:
# Tcl is reached through the stubs table), and exports exactly the names
# given.
# usage: windows-dll-check.sh objdump dll export ?export ...?
set -eu
objdump=$1 dll=$2
shift 2
fail() { echo "$(basename "$dll"): $*" >&2; exit 1; }
dump=$("$objdump" -p "$dll") || fail "objdump failed"
imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
[ -n "$imports" ] || fail "no import table found"
foreign=$(echo "$imports" |
    grep -viE '^(kernel32|msvcrt|ucrtbase|advapi32|user32|ws2_32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$' || true)
[ -z "$foreign" ] || fail "imports DLLs that are not Windows' own: $(echo $foreign)"
# The names of the export table, which follow "[Ordinal/Name Pointer] Table".
exports=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' "$@" | sort)
[ "$exports" = "$want" ] || fail "exports '$(echo $exports)', not '$(echo $want)'"
echo "$(basename "$dll"): imports $(echo $imports); exports $(echo $exports)"
