/*
 * primitives.h --
 *
 *	The package's three mutex kinds, for use by any subsystem:
 *
 *	exclusive   refuses a second lock by its holder; any thread may unlock
 *	recursive   its holder may lock it again; each unlock undoes one lock
 *	read-write  many readers or one writer
 *
 *	Each mutex is a pointer-sized handle that needs no set-up: a handle whose
 *	value is zero (static storage, or a zero-filled record) is an unlocked
 *	mutex, and its record is created by its first lock. Every operation takes
 *	the address of the handle. Results are 1 (done) or 0 (refused; nothing
 *	changed). Nothing here times out and nothing produces a message.
 *
 *	Finalize frees a handle's record and leaves the handle's value as it was:
 *	the owner must not use the handle afterwards, and must finalise only a
 *	mutex that no thread holds or waits for.
 *
 *	A lock that is waiting when the process exits never returns: the exit
 *	wakes it, and the thread parks off Tcl's objects before Tcl finalises
 *	them (see SpWait below).
 */

#ifndef LANYX_SYNC_PRIMITIVES_H
#define LANYX_SYNC_PRIMITIVES_H

#include <tcl.h>

#include "lanyxLock.h"

typedef struct SpExclusiveRecord *Sp_ExclusiveMutex;
typedef struct SpRecursiveRecord *Sp_RecursiveMutex;
typedef struct SpReadWriteRecord *Sp_ReadWriteMutex;

/*
 * Exclusive. Lock blocks while another thread holds the mutex and returns 0
 * at once when the calling thread already holds it. Unlock returns 0 for a
 * mutex that is not locked; it may be called from any thread.
 */
int Sp_ExclusiveMutexLock(Sp_ExclusiveMutex *muxPtr);
int Sp_ExclusiveMutexUnlock(Sp_ExclusiveMutex *muxPtr);
int Sp_ExclusiveMutexIsLocked(Sp_ExclusiveMutex *muxPtr);
void Sp_ExclusiveMutexFinalize(Sp_ExclusiveMutex *muxPtr);

/*
 * Recursive. Lock never fails: it returns once the caller holds the mutex,
 * raising the depth when the caller holds it already. The mutex is free, and
 * waiting threads are woken, when as many unlocks as locks have been done.
 * Unlock returns 0 for a mutex that is not locked (creating nothing).
 */
int Sp_RecursiveMutexLock(Sp_RecursiveMutex *muxPtr);
int Sp_RecursiveMutexUnlock(Sp_RecursiveMutex *muxPtr);
int Sp_RecursiveMutexIsLocked(Sp_RecursiveMutex *muxPtr);
void Sp_RecursiveMutexFinalize(Sp_RecursiveMutex *muxPtr);
/*
 * Undoes one lock of a recursive mutex only when thread holds it: 1 done,
 * 0 not locked or held by another thread, or a zero handle.
 */
int SpRecursiveMutexReleaseHeld(Sp_RecursiveMutex *muxPtr, Tcl_ThreadId thread);
/* 1 when thread holds the recursive mutex (at any depth), else 0. */
int SpRecursiveMutexIsHeldBy(Sp_RecursiveMutex *muxPtr, Tcl_ThreadId thread);

/*
 * Read-write. A read lock is granted whenever no writer holds the mutex; a
 * thread may hold several. The write lock waits until no lock is held. Both
 * return 0 instead of waiting for the caller itself: a read or write lock by
 * the thread that holds the write lock, and a write lock by a thread that
 * holds a read lock. Unlock releases one lock of either kind.
 */
int Sp_ReadWriteMutexRLock(Sp_ReadWriteMutex *muxPtr);
int Sp_ReadWriteMutexWLock(Sp_ReadWriteMutex *muxPtr);
int Sp_ReadWriteMutexUnlock(Sp_ReadWriteMutex *muxPtr);
int Sp_ReadWriteMutexIsLocked(Sp_ReadWriteMutex *muxPtr);
void Sp_ReadWriteMutexFinalize(Sp_ReadWriteMutex *muxPtr);

/*
 * ---- waking at process exit (primitives.cpp) ----
 * For any subsystem whose threads sleep on a Tcl condition that a process
 * exit must not leave them in (the shared-variable bucket locks use it too).
 */

/*
 * Tcl_Finalize frees every Tcl mutex and condition, those that threads
 * still sleep on included, and the destruction of a condition waits for its
 * sleepers, for ever. So every record that threads sleep in (the mutex
 * records, the condition items) is linked in the process's list of
 * wakeable records, from before it is published until it is finalised, with
 * the guard and the conditions of its waits. An exit handler (registered by
 * the registry's set-up, before the pools' handler, and so run after it)
 * sets the exit flag, takes each record's guard and notifies its
 * conditions, and then waits, at most SP_EXIT_WAIT_MS, until every thread
 * asleep in SpWait has left Tcl's wait and let go of the guard. Such a
 * thread then parks: it never returns to its caller, nor touches Tcl's
 * objects again (its script would otherwise run on while Tcl finalises),
 * and the process's end takes it away. The list's lock comes before any
 * guard or condLock.
 */
struct SpWakeable {
    LxMutex *guard;
    LxCondition *conds[2];      /* the second may be NULL; notified with guard held */
    SpWakeable *next;           /* the list's links, under its lock */
    SpWakeable *prev;
};

/* Links w, for waits on conds with guard; takes neither that guard nor a condLock. */
void SpLinkWakeable(SpWakeable *w, LxMutex *guard, LxCondition *c0, LxCondition *c1);
/* Unlinks w; no thread may sleep in its record. */
void SpUnlinkWakeable(SpWakeable *w);

/*
 * Sleeps on cond with guard released, as LxCondition::Wait, and returns with
 * it held again (after a notify, timeout or a spurious wake-up). Once the
 * process is exiting it parks instead, with guard let go: it does not
 * return. guard and cond belong to a linked record. cond is passed by
 * reference, so that the analysis checks that the caller holds the mutex
 * the condition is declared GUARDED_BY, as well as guard.
 */
void SpWait(LxMutex *guard, LxCondition &cond, const Tcl_Time *timeout)
        LANYX_REQUIRES(guard);

#endif /* LANYX_SYNC_PRIMITIVES_H */
