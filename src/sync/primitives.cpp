/*
 * primitives.cpp --
 *
 *	The exclusive, recursive and read-write mutexes, built from Tcl's mutex
 *	and condition. A record is created by the first lock of its handle and
 *	freed by Finalize. Every wait re-tests its predicate, so a notify may
 *	wake any number of waiters; there is no queue among them.
 */

#include <climits>
#include <cstring>

#include "sync/syncInt.h"

LxMutex sp::initMutex;

namespace {

/* ---- waking at process exit -------------------------------------------- */

/* How long the exit handler waits for the sleepers to leave Tcl's waits. */
constexpr int SP_EXIT_WAIT_MS = 1000;

/* Every record that threads may sleep in (see SpWakeable). */
LxMutex spWakeablesMutex;
SpWakeable *spWakeables LANYX_GUARDED_BY(spWakeablesMutex) = NULL;
/* Set (release) by the exit handler; never cleared. */
int spExiting = 0;
/* Threads inside Tcl's wait in SpWait; atomic. */
int spSleeping = 0;
/* The exit handler waits here for spSleeping to reach 0; a leaf lock. */
LxMutex spLeftMutex;
LxCondition spLeftCond LANYX_GUARDED_BY(spLeftMutex);

bool SpExiting()
{
    return __atomic_load_n(&spExiting, __ATOMIC_ACQUIRE) != 0;
}

/*
 * Process exit handler: wakes every sleeper, then waits until they have all
 * left Tcl's waits, or SP_EXIT_WAIT_MS has passed (a thread not scheduled
 * meanwhile is left behind). No record can go while the list is held.
 */
void SpWakeSleepersAtExit(ClientData)
{
    __atomic_store_n(&spExiting, 1, __ATOMIC_RELEASE);
    {
        TclMutexGuard lock(&spWakeablesMutex);
        for (SpWakeable *w = spWakeables; w != NULL; w = w->next) {
            TclMutexGuard guard(w->guard);
            for (LxCondition *cond : w->conds) {
                if (cond != NULL && cond->Made()) {
                    cond->Notify();
                }
            }
        }
    }
    const Tcl_WideInt deadline = LanyxNowMicros() + static_cast<Tcl_WideInt>(SP_EXIT_WAIT_MS) * 1000;
    TclMutexGuard lock(&spLeftMutex);
    while (__atomic_load_n(&spSleeping, __ATOMIC_ACQUIRE) > 0) {
        Tcl_WideInt left = deadline - LanyxNowMicros();
        if (left <= 0) {
            break;
        }
        Tcl_Time limit = LanyxTimeOfMicros(left);
        spLeftCond.Wait(&spLeftMutex, &limit);
    }
}

/*
 * A parked thread's sleep, inside Tcl for weeks at a time: Tcl_Finalize
 * unloads the package's library (TCL_UNLOAD_DLLS), and a thread that came
 * back into its code meanwhile would crash.
 */
[[noreturn]] void SpSleepForEver()
{
    for (;;) {
        Tcl_Sleep(INT_MAX);
    }
}

/* A sleeper woken at exit, guard let go: tells the handler, and parks. */
[[noreturn]] void SpParkAtExit()
{
    {
        /* Under the lock: the handler goes on only once this has let it go. */
        TclMutexGuard lock(&spLeftMutex);
        __atomic_sub_fetch(&spSleeping, 1, __ATOMIC_ACQ_REL);
        spLeftCond.Notify();
    }
    SpSleepForEver();
}

/* A record's link in the list, by kind. */
void SpLinkRecord(SpExclusiveRecord *rec)
{
    SpLinkWakeable(&rec->head.wake, &rec->head.guard, &rec->freeCond, NULL);
}

void SpLinkRecord(SpRecursiveRecord *rec)
{
    SpLinkWakeable(&rec->head.wake, &rec->head.guard, &rec->freeCond, NULL);
}

void SpLinkRecord(SpReadWriteRecord *rec)
{
    SpLinkWakeable(&rec->head.wake, &rec->head.guard, &rec->readerCond, &rec->writerCond);
}

/*
 * Returns the handle's record, creating it zero-filled on first use. The
 * handle is tested again under initMutex, so two threads racing on a first
 * lock store one record (the loser frees its own). The handle is read and
 * written atomically, since it is tested outside of any lock.
 * Locks: takes initMutex alone, never together with a guard.
 */
template <typename Record>
Record *SpGetRecord(Record **muxPtr)
{
    Record *rec = __atomic_load_n(muxPtr, __ATOMIC_ACQUIRE);
    if (rec != NULL) {
        return rec;
    }
    Record *fresh = reinterpret_cast<Record *>(LanyxAlloc(sizeof(Record)));
    memset(fresh, 0, sizeof(Record));
    /*
     * Tcl creates a mutex on its first lock; do that now, so that the guard
     * exists before any other thread can see the record.
     */
    fresh->head.guard.Create();
    /* Linked before any other thread can sleep in it. */
    SpLinkRecord(fresh);
    {
        TclMutexGuard lock(&sp::initMutex);
        rec = __atomic_load_n(muxPtr, __ATOMIC_RELAXED);
        if (rec == NULL) {
            __atomic_store_n(muxPtr, fresh, __ATOMIC_RELEASE);
            return fresh;
        }
    }
    SpUnlinkWakeable(&fresh->head.wake);
    fresh->head.guard.Finalize();
    LanyxFree(reinterpret_cast<char *>(fresh));
    return rec;
}

/* The handle's record, or NULL for a handle that was never locked. */
template <typename Record>
Record *SpPeekRecord(Record **muxPtr)
{
    return __atomic_load_n(muxPtr, __ATOMIC_ACQUIRE);
}

/*
 * Wakes the waiters of cond, unless none ever waited (it does not exist yet).
 * By reference: the caller holds the mutex that cond is guarded by.
 */
void SpNotify(LxCondition &cond)
{
    if (cond.Made()) {
        cond.Notify();
    }
}

void SpFinalizeHead(SpMutexHead *head)
{
    SpUnlinkWakeable(&head->wake);
    head->guard.Finalize();
}

/* Without the record's guard: no other thread can reach a record being finalized. */
void SpFinalizeCond(LxCondition *cond)
{
    if (cond->Made()) {
        LxFinalizeUnreachable(cond);
    }
}

/* ---- read-write: who holds the read locks ------------------------------ */

SpReaderSlot *SpFindReader(SpReadWriteRecord *rec, Tcl_ThreadId thread)
        LANYX_REQUIRES(rec->head.guard)
{
    for (int i = 0; i < rec->numReaders; i++) {
        if (rec->readers[i].thread == thread) {
            return &rec->readers[i];
        }
    }
    return NULL;
}

/* Counts one more read lock for thread. */
void SpAddReader(SpReadWriteRecord *rec, Tcl_ThreadId thread) LANYX_REQUIRES(rec->head.guard)
{
    SpReaderSlot *slot = SpFindReader(rec, thread);
    if (slot == NULL) {
        if (rec->numReaders == rec->readerSlots) {
            int slots = rec->readerSlots ? 2 * rec->readerSlots : 4;
            size_t size = slots * sizeof(SpReaderSlot);
            char *mem = rec->readers == NULL ? LanyxAlloc(size)
                    : LanyxRealloc(reinterpret_cast<char *>(rec->readers), size);
            rec->readers = reinterpret_cast<SpReaderSlot *>(mem);
            rec->readerSlots = slots;
        }
        slot = &rec->readers[rec->numReaders++];
        slot->thread = thread;
        slot->count = 0;
    }
    slot->count++;
}

/*
 * Counts one read lock less: the calling thread's own if it has one, else
 * (a thread unlocking on a reader's behalf) the last reader's.
 */
void SpDropReader(SpReadWriteRecord *rec, Tcl_ThreadId thread) LANYX_REQUIRES(rec->head.guard)
{
    if (rec->numReaders == 0) {
        return;
    }
    SpReaderSlot *slot = SpFindReader(rec, thread);
    if (slot == NULL) {
        slot = &rec->readers[rec->numReaders - 1];
    }
    if (--slot->count <= 0) {
        *slot = rec->readers[--rec->numReaders];
    }
}

} // namespace

void SpLinkWakeable(SpWakeable *w, LxMutex *guard, LxCondition *c0, LxCondition *c1)
{
    w->guard = guard;
    w->conds[0] = c0;
    w->conds[1] = c1;
    TclMutexGuard lock(&spWakeablesMutex);
    LanyxListPush(spWakeables, w, &SpWakeable::next, &SpWakeable::prev);
}

void SpUnlinkWakeable(SpWakeable *w)
{
    TclMutexGuard lock(&spWakeablesMutex);
    LanyxListRemove(spWakeables, w, &SpWakeable::next, &SpWakeable::prev);
}

void SpWait(LxMutex *guard, LxCondition &cond, const Tcl_Time *timeout)
{
    /*
     * Tested with guard held, which the exit handler takes to notify:
     * either this sees the flag, or the notify comes once the wait began.
     * Counted before the wait, so that the handler, which takes guard
     * after this has let go of it in the wait, counts this thread.
     */
    if (!SpExiting()) {
        __atomic_add_fetch(&spSleeping, 1, __ATOMIC_ACQ_REL);
        cond.Wait(guard, timeout);
        if (!SpExiting()) {
            __atomic_sub_fetch(&spSleeping, 1, __ATOMIC_ACQ_REL);
            return;
        }
        guard->Unlock();
        SpParkAtExit();
    }
    /* Not counted: it never slept in Tcl's wait. */
    guard->Unlock();
    SpSleepForEver();
}

void SpInstallExitHandler()
{
    Tcl_CreateExitHandler(SpWakeSleepersAtExit, NULL);
}

int SpAnyMutexIsLocked(SpMutexHead *record, Tcl_ThreadId thread)
{
    if (record == NULL) {
        return 0;
    }
    TclMutexGuard lock(&record->guard);
    return record->holdCount != 0 && (thread == 0 || record->holder == thread);
}

/* ---- exclusive --------------------------------------------------------- */

int Sp_ExclusiveMutexLock(Sp_ExclusiveMutex *muxPtr)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    SpExclusiveRecord *rec = SpGetRecord(muxPtr);
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount != 0 && rec->head.holder == self) {
        return 0;
    }
    while (rec->head.holdCount != 0) {
        SpWait(&rec->head.guard, rec->freeCond, NULL);
    }
    rec->head.holdCount = 1;
    rec->head.holder = self;
    return 1;
}

int Sp_ExclusiveMutexUnlock(Sp_ExclusiveMutex *muxPtr)
{
    SpExclusiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == 0) {
        return 0;
    }
    rec->head.holdCount = 0;
    rec->head.holder = 0;
    SpNotify(rec->freeCond);
    return 1;
}

int SpExclusiveMutexReleaseHeld(Sp_ExclusiveMutex *muxPtr, Tcl_ThreadId thread)
{
    SpExclusiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == 0 || rec->head.holder != thread) {
        return 0;
    }
    rec->head.holdCount = 0;
    rec->head.holder = 0;
    SpNotify(rec->freeCond);
    return 1;
}

int Sp_ExclusiveMutexIsLocked(Sp_ExclusiveMutex *muxPtr)
{
    SpExclusiveRecord *rec = SpPeekRecord(muxPtr);
    return SpAnyMutexIsLocked(rec ? &rec->head : NULL, 0);
}

void Sp_ExclusiveMutexFinalize(Sp_ExclusiveMutex *muxPtr)
{
    SpExclusiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return;
    }
    SpFinalizeHead(&rec->head);
    SpFinalizeCond(&rec->freeCond);
    LanyxFree(reinterpret_cast<char *>(rec));
}

/* ---- recursive --------------------------------------------------------- */

int Sp_RecursiveMutexLock(Sp_RecursiveMutex *muxPtr)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    SpRecursiveRecord *rec = SpGetRecord(muxPtr);
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holder == self && rec->head.holdCount > 0) {
        rec->head.holdCount++;
    } else {
        while (rec->head.holdCount != 0) {
            SpWait(&rec->head.guard, rec->freeCond, NULL);
        }
        rec->head.holder = self;
        rec->head.holdCount = 1;
    }
    return 1;
}

int Sp_RecursiveMutexUnlock(Sp_RecursiveMutex *muxPtr)
{
    SpRecursiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == 0) {
        return 0;
    }
    if (--rec->head.holdCount <= 0) {
        rec->head.holdCount = 0;
        rec->head.holder = 0;
        SpNotify(rec->freeCond);
    }
    return 1;
}

int SpRecursiveMutexReleaseHeld(Sp_RecursiveMutex *muxPtr, Tcl_ThreadId thread)
{
    SpRecursiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == 0 || rec->head.holder != thread) {
        return 0;
    }
    if (--rec->head.holdCount == 0) {
        rec->head.holder = 0;
        SpNotify(rec->freeCond);
    }
    return 1;
}

int Sp_RecursiveMutexIsLocked(Sp_RecursiveMutex *muxPtr)
{
    SpRecursiveRecord *rec = SpPeekRecord(muxPtr);
    return SpAnyMutexIsLocked(rec ? &rec->head : NULL, 0);
}

int SpRecursiveMutexIsHeldBy(Sp_RecursiveMutex *muxPtr, Tcl_ThreadId thread)
{
    SpRecursiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    return rec->head.holdCount > 0 && rec->head.holder == thread;
}

void Sp_RecursiveMutexFinalize(Sp_RecursiveMutex *muxPtr)
{
    SpRecursiveRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return;
    }
    SpFinalizeHead(&rec->head);
    SpFinalizeCond(&rec->freeCond);
    LanyxFree(reinterpret_cast<char *>(rec));
}

/* ---- read-write -------------------------------------------------------- */

int Sp_ReadWriteMutexRLock(Sp_ReadWriteMutex *muxPtr)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    SpReadWriteRecord *rec = SpGetRecord(muxPtr);
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == -1 && rec->head.holder == self) {
        return 0;
    }
    while (rec->head.holdCount < 0) {
        rec->readersWaiting++;
        SpWait(&rec->head.guard, rec->readerCond, NULL);
        rec->readersWaiting--;
    }
    rec->head.holdCount++;
    rec->head.holder = 0;
    SpAddReader(rec, self);
    /*
     * Readers still asleep may come in too: an unlock that found writers
     * waiting woke only those, and this thread came in before them.
     */
    if (rec->readersWaiting > 0) {
        rec->readerCond.Notify();
    }
    return 1;
}

int Sp_ReadWriteMutexWLock(Sp_ReadWriteMutex *muxPtr)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    SpReadWriteRecord *rec = SpGetRecord(muxPtr);
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == -1 && rec->head.holder == self) {
        return 0;
    }
    if (rec->head.holdCount > 0 && SpFindReader(rec, self) != NULL) {
        /* It would wait for its own read lock to go. */
        return 0;
    }
    while (rec->head.holdCount != 0) {
        rec->writersWaiting++;
        SpWait(&rec->head.guard, rec->writerCond, NULL);
        rec->writersWaiting--;
    }
    rec->head.holdCount = -1;
    rec->head.holder = self;
    return 1;
}

int Sp_ReadWriteMutexUnlock(Sp_ReadWriteMutex *muxPtr)
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    SpReadWriteRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return 0;
    }
    TclMutexGuard lock(&rec->head.guard);
    if (rec->head.holdCount == 0) {
        return 0;
    }
    if (rec->head.holdCount > 0) {
        SpDropReader(rec, self);
    }
    if (--rec->head.holdCount <= 0) {
        rec->head.holdCount = 0;
        rec->head.holder = 0;
        rec->numReaders = 0;
    }
    if (rec->writersWaiting > 0) {
        rec->writerCond.Notify();
    } else if (rec->readersWaiting > 0) {
        rec->readerCond.Notify();
    }
    return 1;
}

int Sp_ReadWriteMutexIsLocked(Sp_ReadWriteMutex *muxPtr)
{
    SpReadWriteRecord *rec = SpPeekRecord(muxPtr);
    return SpAnyMutexIsLocked(rec ? &rec->head : NULL, 0);
}

void Sp_ReadWriteMutexFinalize(Sp_ReadWriteMutex *muxPtr)
{
    SpReadWriteRecord *rec = SpPeekRecord(muxPtr);
    if (rec == NULL) {
        return;
    }
    SpFinalizeHead(&rec->head);
    SpFinalizeCond(&rec->readerCond);
    SpFinalizeCond(&rec->writerCond);
    if (rec->readers != NULL) {
        LanyxFree(reinterpret_cast<char *>(rec->readers));
    }
    LanyxFree(reinterpret_cast<char *>(rec));
}
