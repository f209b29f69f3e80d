/*
 * lanyx.h --
 *
 *	Package-wide declarations: the running core's version, the module
 *	initialisers that Lanyx_Init calls, the thread core's error reporter, and
 *	the lock guard used throughout the package, and the reading of the
 *	package's own "prefix%p" handles.
 */

#ifndef LANYX_H
#define LANYX_H

#include <tcl.h>

#include "lanyxAlloc.h"

#define LANYX_PACKAGE_NAME "Lanyx"
#define LANYX_VERSION "2.7.1"

/* The loader looks up exactly this unmangled symbol; it is the only export. */
extern "C" __attribute__((visibility("default"))) int Lanyx_Init(Tcl_Interp *interp);

/*
 * The running core as major * 10 + minor (84, 85, 86, 90); 0 until the first
 * successful Lanyx_Init. Written once under threadMutex, read without a lock.
 */
extern int threadTclVersion;

/* Module initialisers, each with its own once-only set-up. */
int Sv_Init(Tcl_Interp *interp);
int Sp_Init(Tcl_Interp *interp);
int Tpool_Init(Tcl_Interp *interp);

/*
 * Reports a script failure that nobody waits for: to the registered error
 * procedure's thread, or to this thread's standard error channel.
 */
void ThreadErrorProc(Tcl_Interp *interp);

/*
 * Reads a handle in the form the package writes with "prefix%p": prefix,
 * "0x" and hex digits, nothing else. True with the address in *addrPtr; false
 * for any other text, which callers then parse with sscanf as before (sscanf
 * costs more than the rest of a short command).
 */
bool LanyxParseAddressHandle(const char *text, const char *prefix, void **addrPtr);

/*
 * Whether a thread other than the caller may still run package commands: a
 * registered thread, or one made by lanyx::create that has not exited yet
 * (a released thread leaves the registry before its last script is done).
 * Used at process exit. Locks: takes threadMutex.
 */
bool ThreadOthersRunning();

/*
 * Counts the calling thread in (delta 1) or out (delta -1) of the threads
 * ThreadOthersRunning sees, for package threads that lanyx::create did not
 * make (pool workers). Counting out a thread not counted in does nothing.
 * Locks: takes threadMutex.
 */
void ThreadCountWorker(int delta);

/* Holds a Tcl_Mutex for one scope, so that no error path leaves it locked. */
struct TclMutexGuard {
    explicit TclMutexGuard(Tcl_Mutex *m) : mutex(m) { Tcl_MutexLock(mutex); }
    ~TclMutexGuard() { Tcl_MutexUnlock(mutex); }
    TclMutexGuard(const TclMutexGuard &) = delete;
    TclMutexGuard &operator=(const TclMutexGuard &) = delete;
    Tcl_Mutex *mutex;
};

#endif /* LANYX_H */
