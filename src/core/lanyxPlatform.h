/*
 * lanyxPlatform.h --
 *
 *	The little the package takes from the operating system itself rather
 *	than from Tcl or the C library, behind one interface with a form for
 *	each platform in lanyxPlatform.cpp: how many CPUs the process may run
 *	on, and the shape of the text that the C library's "%p" prints (which
 *	the handle reader must read back exactly). Everything else (threads,
 *	locks, events, channels) comes from Tcl.
 *
 *	The package's exported symbols are declared with Tcl's DLLEXPORT
 *	(tcl.h): __declspec(dllexport) on Windows, default visibility with GCC
 *	and clang elsewhere, where the build hides every other symbol.
 */

#ifndef LANYX_PLATFORM_H
#define LANYX_PLATFORM_H

#include <tcl.h>

/*
 * The CPUs this process may run on (its affinity mask, not the machine's
 * count), or 0 when the system does not tell. Asks the system each call.
 */
int LanyxProcessCpuCount();

/*
 * Reads a handle in the form the package writes with "prefix%p": prefix and
 * the pointer exactly as this platform's "%p" prints it (glibc: "0x" and hex
 * digits without leading zeros; MinGW-w64 and MSVC: as many hex digits as a
 * pointer has, zero-padded, no "0x"), either case of hex digit. True with
 * the address in *addrPtr; false for any other text, which callers then
 * parse with sscanf and the same pattern (sscanf costs more than the rest of
 * a short command). What it accepts, sscanf reads to the same address.
 */
bool LanyxParseAddressHandle(const char *text, const char *prefix, void **addrPtr);

/*
 * Ends the calling thread with code as its exit state (what Tcl_JoinThread
 * answers), once Tcl_FinalizeThread has run for it: as Tcl_ExitThread, but
 * without Tcl's second clean-up of the thread, which reads Tcl's thread
 * storage that a Tcl_Finalize under way may have freed. Linux: the
 * pthread_exit that Tcl_ExitThread ends with. Windows, where Tcl's join
 * needs Tcl_ExitThread's own bookkeeping: Tcl_ExitThread.
 */
[[noreturn]] void LanyxExitFinalizedThread(int code);

/*
 * Keeps the library that holds this code mapped until the process ends, even
 * when Tcl_Finalize unloads it: threads that the process exit leaves behind
 * (a parked waiter, a thread finishing its end) may still run or return into
 * it. Windows: pins the DLL (GetModuleHandleEx with the pin flag), which
 * FreeLibrary then leaves in place. Elsewhere the link does it (-z nodelete)
 * and this does nothing. Called once, by the first load.
 */
void LanyxPinLibrary();

#endif /* LANYX_PLATFORM_H */
