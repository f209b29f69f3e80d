/*
 * waiter.cpp --
 *
 *	The pool's wake-up protocol for threads that wait on a pool (tpool::post
 *	waiting for a worker or for room, tpool::wait, tpool::get, and the
 *	teardown): a thread links a PoolWaiter into the pool's list and serves
 *	its own events until a worker takes the waiter off the list and queues
 *	it one wake-up event. See PoolWaiter in pool.h for the invariant.
 *
 *	Who frees what: the waiter lives on the waiting command's stack
 *	(PoolWaitScope); the wake-up event is Tcl_Alloc'ed by the worker that
 *	signals and freed by Tcl once it has run, when the waiter's scope takes
 *	it out of the queue unrun, or with the waiting thread's event queue
 *	when that thread ends first.
 *
 *	Locks: the functions of pool.h's wake-up section are called with the
 *	pool's poolMutex held, and TpoolSleep lets go of it while the thread
 *	serves its events; TpoolDoneWaiter takes none; the thread-exit handler
 *	takes each pool's poolMutex in turn.
 */

#include <cstring>

#include "pool/pool.h"

/* The waits of one thread (any thread, worker or not). */
struct PoolWaitData {
    PoolWaiter *waiters;        /* innermost active wait of this thread */
    int exitHandlerSet;
    LanyxSpinGate wakeGate;     /* a tpool::wait or tpool::post waiting for its wake-up */
};

static Tcl_ThreadDataKey waitDataKey;

/* A wake-up: Tcl_Alloc'ed by the signalling worker, freed by Tcl. */
struct PoolStopEvent {
    Tcl_Event header;           /* proc is TpoolRunStopEvent */
    PoolWaiter *waiter;
};

static PoolWaitData *TpoolWaitData()
{
    return static_cast<PoolWaitData *>(
            Tcl_GetThreadData(&waitDataKey, (int)sizeof(PoolWaitData)));
}

/* Takes a listed waiter off the pool's list. Caller holds poolMutex. */
static void TpoolUnlinkWaiter(PoolRecord *pool, PoolWaiter *waiter)
        LANYX_REQUIRES(pool->poolMutex)
{
    LanyxListRemove(pool->waiterHead, waiter, &PoolWaiter::next, &PoolWaiter::prev,
            pool->waiterTail);
    waiter->listed = NULL;
}

/*
 * Thread exit handler: takes the exiting thread's active waits off their
 * pools' lists, so that no worker later links or wakes a waiter whose stack
 * is gone. Queued wake-up events die with the thread's event queue. The
 * thread ended inside these waits (on the spot, not unwound), while each
 * slept without its pool's lock: the platform may still run their scopes'
 * ends as it unwinds the stack, and these then let everything be (see
 * PoolWaitScope), since the thread's data and queue are gone.
 */
static void TpoolThreadExitHandler(ClientData clientData)
{
    PoolWaitData *tsd = static_cast<PoolWaitData *>(clientData);
    for (PoolWaiter *w = tsd->waiters; w != NULL; w = w->outer) {
        PoolLock lock(w->home);
        if (w->listed != NULL) {
            TpoolUnlinkWaiter(w->home, w);
        }
        w->abandoned = 1;
    }
    tsd->waiters = NULL;
}

/* Prepares a wait record for this thread on pool and makes it the innermost. */
void TpoolInitWaiter(PoolWaiter *waiter, PoolRecord *pool)
{
    PoolWaitData *tsd = TpoolWaitData();
    memset(waiter, 0, sizeof(*waiter));
    waiter->threadId = Tcl_GetCurrentThread();
    waiter->home = pool;
    waiter->outer = tsd->waiters;
    tsd->waiters = waiter;
    if (!tsd->exitHandlerSet) {
        Tcl_CreateThreadExitHandler(TpoolThreadExitHandler, tsd);
        tsd->exitHandlerSet = 1;
    }
}

/* Ends the innermost wait record of this thread. */
void TpoolDoneWaiter(PoolWaiter *waiter)
{
    TpoolWaitData()->waiters = waiter->outer;
}

/* Links the waiter at the tail of the pool's list. Caller holds poolMutex. */
void TpoolAppendWaiter(PoolRecord *pool, PoolWaiter *waiter)
{
    if (waiter->listed != NULL) {
        return;
    }
    waiter->stop = -1;
    waiter->signalled = 0;
    __atomic_store_n(&waiter->woken, 0, __ATOMIC_RELAXED);
    waiter->listed = pool;
    LanyxListAppend(pool->waiterHead, pool->waiterTail, waiter, &PoolWaiter::next,
            &PoolWaiter::prev);
}

/*
 * Serves this thread's events until the waiter's wake-up event has run, or
 * an event served has begun to unwind the thread (lanyx::exit): the caller
 * then gives up its wait. Spins for the wake-up first (see spin.h); other
 * events arriving meanwhile wait at most the spin window longer.
 */
static void TpoolServeUntilWoken(PoolWaiter *waiter)
{
    if (waiter->stop == -1) {
        LanyxSpinGate *gate = &TpoolWaitData()->wakeGate;
        LanyxSpinBegin(gate);
        LanyxSpin(gate, [waiter] {
            return __atomic_load_n(&waiter->woken, __ATOMIC_ACQUIRE) != 0;
        });
        while (waiter->stop == -1 && !ThreadExitUnwinding()) {
            Tcl_DoOneEvent(TCL_ALL_EVENTS);
        }
        LanyxSpinEnd(gate);
    }
}

/*
 * Sleeps until a worker wakes this thread, serving all of its events
 * meanwhile, or until lanyx::exit unwinds the thread (the caller tests
 * ThreadExitUnwinding and gives up). Caller holds poolMutex and has
 * appended the waiter; the lock is released for the sleep and held again
 * on return.
 */
void TpoolSleep(PoolRecord *pool, PoolWaiter *waiter)
{
    /*
     * By hand, not a scope (LxUnlockScope): an event served meanwhile may
     * end the thread, and the platform may then unwind this frame, which
     * must not take the lock of a pool that may be gone by then.
     */
    pool->poolMutex.Unlock();
    TpoolServeUntilWoken(waiter);
    pool->poolMutex.Lock();
}

/* Event procedure of a wake-up: ends the waiter's sleep. Tcl frees the event. */
static int TpoolRunStopEvent(Tcl_Event *evPtr, int)
{
    reinterpret_cast<PoolStopEvent *>(evPtr)->waiter->stop = 1;
    return 1;
}

/* The filter given to Tcl_DeleteEvents: the wake-up of the waiter clientData. */
static int TpoolIsWakeUpOf(Tcl_Event *evPtr, ClientData clientData)
{
    return evPtr->proc == TpoolRunStopEvent
            && reinterpret_cast<PoolStopEvent *>(evPtr)->waiter == clientData;
}

/*
 * Makes sure that nothing refers to the waiter any more: unlinks it if it is
 * still listed, or takes its pending wake-up out of the thread's queue
 * unrun. Caller holds poolMutex. Serves no events: the wait may end while
 * the thread is being unwound, and nothing is waited for.
 */
void TpoolLeaveWaitList(PoolRecord *pool, PoolWaiter *waiter)
{
    if (waiter->listed != NULL) {
        TpoolUnlinkWaiter(pool, waiter);
    } else if (waiter->signalled && waiter->stop == -1) {
        /*
         * The worker queued the wake-up under poolMutex, which this thread
         * holds now: it is in the queue, and it cannot be running (it would
         * have set stop at once).
         */
        Tcl_DeleteEvents(TpoolIsWakeUpOf, waiter);
        waiter->stop = 1;
    }
}

/*
 * Wakes every thread waiting on the pool, the longest-waiting first; each
 * tests again what it waits for and waits again if need be. Waking them all
 * (rather than only the oldest) means that no completion goes unnoticed by
 * a waiter queued behind one that a wake-up did not satisfy. The exit
 * teardown, which waits on countCond instead of its events, is woken too.
 * Caller holds poolMutex.
 */
void TpoolSignalWaiters(PoolRecord *pool)
{
    pool->countCond.Notify();
    while (pool->waiterHead != NULL) {
        PoolWaiter *waiter = pool->waiterHead;
        TpoolUnlinkWaiter(pool, waiter);
        waiter->signalled = 1;
        /* Before the event is queued: once it has run, the waiter may be gone. */
        __atomic_store_n(&waiter->woken, 1, __ATOMIC_RELEASE);
        /* Freed by Tcl once TpoolRunStopEvent has run, or with the target's queue. */
        PoolStopEvent *evPtr = reinterpret_cast<PoolStopEvent *>(
                Tcl_Alloc(sizeof(PoolStopEvent)));
        evPtr->header.proc = TpoolRunStopEvent;
        evPtr->header.nextPtr = NULL;
        evPtr->waiter = waiter;
        Tcl_ThreadQueueEvent(waiter->threadId, &evPtr->header, TCL_QUEUE_TAIL);
        Tcl_ThreadAlert(waiter->threadId);
    }
}
