/*
 * pool.h --
 *
 *	The thread pool's records and the functions that the tpool:: commands
 *	(commands.cpp) call on the pool machinery: pools, workers and jobs
 *	(pool.cpp), and the wake-up protocol of the threads that wait on a pool
 *	(waiter.cpp). Nothing outside src/pool includes this header.
 *
 *	Locks: tpoolListMutex, then a pool's poolMutex, then startMutex. No pool
 *	lock is held while a thread serves its events or runs a script. Their
 *	place in the package's lock order: see lanyxLock.h.
 */

#ifndef LANYX_POOL_H
#define LANYX_POOL_H

#include "lanyx.h"
#include "subsystems.h"
#include "spin.h"

struct PoolRecord;
struct PoolWaiter;

/* Guards tpoolList, the pools' list links and their refCount. */
extern LxMutex tpoolListMutex;

/*
 * A posted job, from the package allocator; TpoolFreeJob frees it
 * (LanyxFree), with its script (Tcl_Free) and its result. The same layout
 * is the start-up record of a new worker, which lives on the creating
 * thread's stack for the handshake.
 */
struct PoolJob {
    int detached;               /* nothing is kept after it has run */
    Tcl_WideInt jobId;          /* 0 for a detached job, which no number ever names */
    char *script;               /* owned; freed once the job has run */
    Tcl_Size scriptLen;
    LanyxResult result;         /* the outcome (see lanyx.h): its text is NULL until the job has run */
    Tcl_Interp *runner;         /* the worker's interpreter while the job runs; under poolMutex */
    Tcl_ThreadId runnerThread;  /* the worker running it; under poolMutex */
    int collecting;             /* a tpool::get is storing the result; under poolMutex */
    PoolJob *prev, *next;       /* queue or running list */
};

/*
 * From the package allocator; freed with LanyxFree by whoever gives up the
 * last hold on it once torn down (TpoolFree). Its scripts are Tcl_Alloc'ed.
 */
struct PoolRecord {
    Tcl_WideInt lastJobId;      /* the last number handed out */
    int idleTime;               /* seconds; 0 or less: no idle limit */
    int tearDown LANYX_GUARDED_BY(poolMutex);   /* set once, by the teardown */
    int suspended;
    char *initScript;           /* owned, or NULL; fixed after creation */
    char *exitScript;           /* owned, or NULL; fixed after creation */
    int minWorkers;
    int maxWorkers;
    int numWorkers LANYX_GUARDED_BY(poolMutex);  /* counted from a successful start until the worker ends */
    int idleWorkers LANYX_GUARDED_BY(poolMutex); /* looking for a job, suspended ones included */
    int startingWorkers LANYX_GUARDED_BY(poolMutex); /* start-ups under way (not yet in numWorkers) */
    int leavingWorkers LANYX_GUARDED_BY(poolMutex); /* counted workers that will take no more jobs */
    int queuedJobs LANYX_GUARDED_BY(poolMutex);  /* jobs in the queue, not yet taken by a worker */
    int refCount LANYX_GUARDED_BY(tpoolListMutex);    /* preserve count */
    int users LANYX_GUARDED_BY(poolMutex);      /* commands holding a pointer (PoolUse) */
    LxMutex poolMutex;          /* guards everything here but refCount and the list links */
    LxCondition poolCond LANYX_GUARDED_BY(poolMutex);   /* workers wait here for jobs */
    /*
     * Counts the notifies of poolCond (see TpoolNotifyWorkers): the hint an
     * idle worker spins on before it waits on poolCond. Written atomically
     * under poolMutex, read without it.
     */
    unsigned workerSignals;
    int spinningWorkers;        /* workers spinning for a job: one at most */
    /* notified with every wake-up; the exit teardown waits here */
    LxCondition countCond LANYX_GUARDED_BY(poolMutex);
    LxHashTable jobsDone LANYX_GUARDED_BY(poolMutex);  /* job number -> completed PoolJob */
    PoolJob *queueHead LANYX_GUARDED_BY(poolMutex);
    PoolJob *queueTail LANYX_GUARDED_BY(poolMutex);
    PoolJob *runHead LANYX_GUARDED_BY(poolMutex);    /* jobs being run, detached ones included */
    PoolWaiter *waiterHead LANYX_GUARDED_BY(poolMutex);
    PoolWaiter *waiterTail LANYX_GUARDED_BY(poolMutex);
    PoolRecord *next LANYX_GUARDED_BY(tpoolListMutex);  /* tpoolList */
    PoolRecord *prev LANYX_GUARDED_BY(tpoolListMutex);
};

/*
 * One wait of one thread for a wake-up from a pool. It lives on the waiting
 * command's stack for the duration of that command, so that nested waits of
 * one thread (an event served during a wait that waits again) never share a
 * record. Invariant: while it is in a pool's list no wake-up event for it is
 * queued; once a worker has taken it off the list exactly one event is
 * queued, and the waiter is not given up before that event has run or has
 * been taken out of the queue unrun (TpoolLeaveWaitList).
 */
struct PoolWaiter {
    Tcl_ThreadId threadId;
    PoolRecord *home;           /* the pool waited on; set by the owner */
    PoolRecord *listed;         /* the list the waiter is in, or NULL; under home->poolMutex */
    int signalled;              /* a wake-up event is queued; under home->poolMutex */
    int stop;                   /* -1 while sleeping; the wake-up event sets 1; owner thread only */
    int woken;                  /* set atomically just before the wake-up is queued: a spinner's hint */
    int abandoned;              /* the thread ended inside this wait (its exit handler sets it) */
    PoolWaiter *prev, *next;    /* pool's waiter list */
    PoolWaiter *outer;          /* the thread's enclosing active wait */
};

/* Roles of a pool worker thread, kept in its thread-specific data. */
enum : int { WORKER_NONE = 0, WORKER_STARTING, WORKER_RUNNING, WORKER_LEAVING };

extern PoolRecord *tpoolList LANYX_GUARDED_BY(tpoolListMutex);

/* "tpool" followed by the record's address: room enough for any %p. */
enum { TPOOL_HANDLE_SIZE = 64 };

void TpoolFormatHandle(const PoolRecord *pool, char *buf);
/* Caller holds tpoolListMutex. */
PoolRecord *TpoolFindLocked(const char *handle) LANYX_REQUIRES(tpoolListMutex);
/* Resolves a handle and takes a use on the pool, or returns NULL. */
PoolRecord *TpoolGet(const char *handle);
/* Gives a use back; the last use of a torn-down pool frees it. */
void TpoolUnuse(PoolRecord *pool);
/* Caller holds tpoolListMutex and has found pool there. */
void TpoolUseLocked(PoolRecord *pool) LANYX_REQUIRES(tpoolListMutex);

/* Holds a use of a pool for one scope. */
struct PoolUse {
    explicit PoolUse(const char *handle) : pool(TpoolGet(handle)) {}
    ~PoolUse() { if (pool != NULL) TpoolUnuse(pool); }
    PoolUse(const PoolUse &) = delete;
    PoolUse &operator=(const PoolUse &) = delete;
    PoolRecord *pool;
};

/* Wakes the workers waiting for a job, sleeping or spinning. Caller holds poolMutex. */
inline void TpoolNotifyWorkers(PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex)
{
    pool->poolCond.Notify();
    __atomic_add_fetch(&pool->workerSignals, 1, __ATOMIC_RELEASE);
}
/* The worker-creation error with its code (commands.cpp); returns TCL_ERROR. */
int TpoolErrorCreate(Tcl_Interp *interp, const PoolRecord *pool);

/* Caller holds poolMutex; TpoolCreateWorker releases it for the handshake. */
int TpoolCreateWorker(Tcl_Interp *interp, PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex);
void TpoolFreeJob(PoolJob *job);
/* Appends job to the queue and wakes the idle workers. Caller holds poolMutex. */
void TpoolQueueJob(PoolRecord *pool, PoolJob *job) LANYX_REQUIRES(pool->poolMutex);
/* Takes a queued job out of the queue. Caller holds poolMutex. */
void TpoolUnqueueJob(PoolRecord *pool, PoolJob *job) LANYX_REQUIRES(pool->poolMutex);
/* The calling thread's role for pool: WORKER_NONE if it is not one of its workers. */
int TpoolWorkerRole(const PoolRecord *pool);

/*
 * ---- the wake-up protocol (waiter.cpp) ----
 * A waiting command: PoolLock, then PoolWaitScope (TpoolInitWaiter); in a
 * loop, test its predicate (and ThreadExitUnwinding), TpoolAppendWaiter and
 * TpoolSleep; at its end the scope calls TpoolLeaveWaitList and
 * TpoolDoneWaiter. Workers and the
 * commands wake the waiters with TpoolSignalWaiters.
 */
/* Prepares a wait record for this thread on pool and makes it the thread's innermost. */
void TpoolInitWaiter(PoolWaiter *waiter, PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex);
/* Links the waiter at the tail of the pool's list (unless it is listed already). */
void TpoolAppendWaiter(PoolRecord *pool, PoolWaiter *waiter) LANYX_REQUIRES(pool->poolMutex);
/*
 * Sleeps, serving the thread's events, until a worker wakes the waiter or
 * lanyx::exit unwinds the thread (ThreadExitUnwinding: the command then
 * gives up its wait and fails); poolMutex is released meanwhile and held
 * again on return.
 */
void TpoolSleep(PoolRecord *pool, PoolWaiter *waiter) LANYX_REQUIRES(pool->poolMutex);
/* Unlinks the waiter, or drops its pending wake-up, so that nothing refers to it. */
void TpoolLeaveWaitList(PoolRecord *pool, PoolWaiter *waiter) LANYX_REQUIRES(pool->poolMutex);
/* Ends the thread's innermost wait record; takes no lock. */
void TpoolDoneWaiter(PoolWaiter *waiter);
/*
 * Wakes every thread waiting on the pool (posters, waits, the teardown), to
 * test again what it waits for. Called on every change of the worker counts,
 * the queue or the results. Caller holds poolMutex.
 */
void TpoolSignalWaiters(PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex);

/* Is a job with this number queued or running? */
int TpoolJobLive(PoolRecord *pool, Tcl_WideInt jobId) LANYX_REQUIRES(pool->poolMutex);

/* Caller holds tpoolListMutex. Lowers refCount; returns what is left, or 0 once unlinked. */
int TpoolRelease(PoolRecord *pool) LANYX_REQUIRES(tpoolListMutex);
/* Tears an unlinked pool down; the caller holds a use and no pool lock. */
void TpoolTearDown(PoolRecord *pool);
/*
 * Teardown at process exit (the caller holds a use and no pool lock): stop
 * marks the pool without waiting, cancel unwinds its running jobs, await
 * waits for its workers until an absolute deadline and says whether they
 * have all left.
 */
void TpoolStopAtExit(PoolRecord *pool);
void TpoolCancelJobs(PoolRecord *pool);
bool TpoolAwaitWorkersUntil(PoolRecord *pool, Tcl_WideInt deadlineUs);

/*
 * The milliseconds of a second in the pool's timings: a second of
 * -idletime, and the grace and wait of the process exit. 1000; a test build
 * takes LANYX_TEST_SECOND_MS from the environment instead, when set, so
 * that the tests of idle time-outs and of exits that give up on a job take
 * a fraction of the time. Set by the first Tpool_Init; takes no lock.
 */
int TpoolSecondMs();

/* Holds a pool's poolMutex for one scope (TpoolCreateWorker and sleeps may release it meanwhile). */
class LANYX_SCOPED_CAPABILITY PoolLock {
public:
    explicit PoolLock(PoolRecord *p) LANYX_ACQUIRE(p->poolMutex) : pool(p) { pool->poolMutex.Lock(); }
    ~PoolLock() LANYX_RELEASE() { if (pool != NULL) pool->poolMutex.Unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    /* The thread ended while a sleep had let go of the lock: nothing to give back. */
    void Abandon() { pool = NULL; }

private:
    PoolRecord *pool;
};

/*
 * One wait record for one command: registered with the thread on entry, and
 * on exit taken off the pool's list (or its pending wake-up dropped). Declare
 * it after the PoolLock of the same pool, which it is given, so that it ends
 * with the lock held. A thread that ended inside the wait, on the spot,
 * may still have the scope's end run by the platform's unwinding: then the
 * exit handler has done the clean-up, the sleep had let go of the lock, and
 * neither the scope nor the lock does anything more.
 */
struct PoolWaitScope {
    /* Outside the analysis, which cannot see that waiter.home is the locked pool. */
    PoolWaitScope(PoolLock &held, PoolRecord *pool) LANYX_NO_THREAD_SAFETY_ANALYSIS
        : lock(held)
    {
        TpoolInitWaiter(&waiter, pool);
    }
    ~PoolWaitScope() LANYX_NO_THREAD_SAFETY_ANALYSIS
    {
        if (waiter.abandoned) {
            lock.Abandon();
            return;
        }
        TpoolLeaveWaitList(waiter.home, &waiter);
        TpoolDoneWaiter(&waiter);
    }
    PoolWaitScope(const PoolWaitScope &) = delete;
    PoolWaitScope &operator=(const PoolWaitScope &) = delete;
    PoolLock &lock;
    PoolWaiter waiter;
};

#endif /* LANYX_POOL_H */
