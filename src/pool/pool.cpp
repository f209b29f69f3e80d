/*
 * pool.cpp --
 *
 *	Thread pools: the pool list and handles, pool uses, worker start-up and
 *	the job loop, running scripts and delivering their results, and
 *	teardown. The wake-up protocol for threads that wait on a pool is in
 *	waiter.cpp.
 *
 *	Who frees what: a pool record is freed by whoever gives up the last hold
 *	on a torn-down pool (the last command use, or the last worker to leave).
 *	A job record is freed by the worker for a detached job, by tpool::get or
 *	tpool::cancel otherwise, and by the pool's final free for whatever is
 *	left in the queue or the result table. A pool whose workers did not
 *	leave in the time that process exit gives them is never freed: they
 *	may still use it while the process ends.
 */

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pool/pool.h"

LxMutex tpoolListMutex;
PoolRecord *tpoolList = NULL;

/* Serialises worker interpreter creation; guards start-up records. */
static LxMutex startMutex;
/* The start-up handshake; used with startMutex only. */
static LxCondition startCond LANYX_GUARDED_BY(startMutex);

/*
 * A worker's start-up record, on its creator's stack: the worker reports
 * its start in result, whose code is -1 until it does, and does not touch
 * the record afterwards.
 */
struct PoolStartup {
    PoolRecord *pool;
    LanyxResult result LANYX_GUARDED_BY(startMutex);
};

/* A worker thread's own data (the waits of any thread: waiter.cpp). */
struct PoolThreadData {
    PoolRecord *workerOf;       /* the pool this thread works for, or NULL */
    int role;                   /* WORKER_* */
    LanyxSpinGate jobGate;      /* a worker waiting for its next job */
};

static Tcl_ThreadDataKey dataKey;

static PoolThreadData *TpoolThreadData()
{
    return static_cast<PoolThreadData *>(
            Tcl_GetThreadData(&dataKey, (int)sizeof(PoolThreadData)));
}

/* ---- handles and uses ------------------------------------------------- */

void TpoolFormatHandle(const PoolRecord *pool, char *buf)
{
    snprintf(buf, TPOOL_HANDLE_SIZE, "%s%p", "tpool", (const void *) pool);
}

/*
 * Finds the live pool whose address the handle names: "tpool%p", white space
 * before the number skipped, text after it ignored. Caller holds tpoolListMutex.
 */
PoolRecord *TpoolFindLocked(const char *handle)
{
    void *addr = NULL;
    if (!LanyxParseAddressHandle(handle, "tpool", &addr) && sscanf(handle, "tpool%p", &addr) != 1) {
        return NULL;
    }
    for (PoolRecord *pool = tpoolList; pool != NULL; pool = pool->next) {
        if (pool == addr) {
            return pool;
        }
    }
    return NULL;
}

void TpoolUseLocked(PoolRecord *pool)
{
    PoolLock lock(pool);
    pool->users++;
}

/*
 * Resolves a handle to a live pool and takes a use on it, so that a
 * concurrent teardown cannot free the record while the caller works on it.
 * Returns NULL when the handle names no live pool. Locks: tpoolListMutex, then
 * poolMutex briefly.
 */
PoolRecord *TpoolGet(const char *handle)
{
    TclMutexGuard lock(&tpoolListMutex);
    PoolRecord *pool = TpoolFindLocked(handle);
    if (pool != NULL) {
        TpoolUseLocked(pool);
    }
    return pool;
}

/* Nothing refers to a torn-down pool any more. Caller holds poolMutex. */
static bool TpoolUnreferenced(const PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex)
{
    return pool->tearDown && pool->users == 0 && pool->numWorkers == 0
            && pool->startingWorkers == 0;
}

void TpoolFreeJob(PoolJob *job)
{
    if (job->script != NULL) {
        Tcl_Free(job->script);
    }
    LanyxDropResult(&job->result);
    LanyxFree(reinterpret_cast<char *>(job));
}

/*
 * Frees a pool that nothing refers to: queued jobs (never run), results that
 * were never collected, the scripts, the lock, the conditions, the record.
 * (Outside the analysis: no other thread can reach the pool, so its lock,
 * which this finalizes, is not taken.)
 */
static void TpoolFree(PoolRecord *pool) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    while (pool->queueHead != NULL) {
        PoolJob *job = pool->queueHead;
        pool->queueHead = job->next;
        TpoolFreeJob(job);
    }
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(pool->jobsDone.Get(), &search);
            entry != NULL; entry = Tcl_NextHashEntry(&search)) {
        TpoolFreeJob(static_cast<PoolJob *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(pool->jobsDone.Get());
    if (pool->initScript != NULL) {
        Tcl_Free(pool->initScript);
    }
    if (pool->exitScript != NULL) {
        Tcl_Free(pool->exitScript);
    }
    pool->poolMutex.Finalize();
    pool->poolCond.Finalize();
    pool->countCond.Finalize();
    LanyxFree(reinterpret_cast<char *>(pool));
}

void TpoolUnuse(PoolRecord *pool)
{
    bool last;
    {
        PoolLock lock(pool);
        pool->users--;
        LANYX_CHECK(pool->users >= 0);
        last = TpoolUnreferenced(pool);
    }
    if (last) {
        TpoolFree(pool);
    }
}

int TpoolWorkerRole(const PoolRecord *pool)
{
    PoolThreadData *tsd = TpoolThreadData();
    return tsd->workerOf == pool ? tsd->role : WORKER_NONE;
}

int TpoolJobLive(PoolRecord *pool, Tcl_WideInt jobId)
{
    if (jobId <= 0 || jobId > pool->lastJobId) {
        return 0;
    }
    for (PoolJob *job = pool->runHead; job != NULL; job = job->next) {
        if (job->jobId == jobId) {
            return 1;
        }
    }
    for (PoolJob *job = pool->queueHead; job != NULL; job = job->next) {
        if (job->jobId == jobId) {
            return 1;
        }
    }
    return 0;
}

/* ---- running scripts and results -------------------------------------- */

/*
 * Evaluates a script at global level in a worker's interpreter. Break,
 * continue and return codes are let through as the job's code rather than
 * turned into errors. The outcome goes to res, unless it is NULL (a
 * detached job, an exit script). Returns the completion code.
 */
static int TpoolEval(Tcl_Interp *interp, const char *script, Tcl_Size length, LanyxResult *res)
{
    Tcl_AllowExceptions(interp);
    int code = Tcl_EvalEx(interp, script, length, TCL_EVAL_GLOBAL);
    if (res != NULL) {
        LanyxCaptureResult(interp, code, res);
    }
    return code;
}

/* ---- workers ---------------------------------------------------------- */

void TpoolQueueJob(PoolRecord *pool, PoolJob *job)
{
    LanyxListAppend(pool->queueHead, pool->queueTail, job, &PoolJob::next, &PoolJob::prev);
    pool->queuedJobs++;
    TpoolNotifyWorkers(pool);
}

void TpoolUnqueueJob(PoolRecord *pool, PoolJob *job)
{
    LanyxListRemove(pool->queueHead, job, &PoolJob::next, &PoolJob::prev, pool->queueTail);
    pool->queuedJobs--;
    LANYX_CHECK(pool->queuedJobs >= 0);
}

/*
 * Finds the next job for a worker, or NULL when it should consider leaving
 * (teardown, or a wait that ran the whole idle limit without a job). A
 * queued job is always taken before a time-out is honoured, and a time-out
 * counts only when the wait really lasted the limit: a worker that a post
 * wakes at its limit takes the job instead of leaving it stranded.
 * Caller holds poolMutex.
 */
static PoolJob *TpoolNextJob(PoolRecord *pool, bool *timedOut, LanyxSpinGate *gate)
        LANYX_REQUIRES(pool->poolMutex)
{
    *timedOut = false;
    const Tcl_WideInt limitUs = (Tcl_WideInt) pool->idleTime * TpoolSecondMs() * LANYX_MICROS_PER_MILLI;
    for (;;) {
        if (pool->suspended && !pool->tearDown) {
            /* Suspended workers do not time out; teardown ends the suspension wait. */
            while (pool->suspended && !pool->tearDown) {
                pool->poolCond.Wait(&pool->poolMutex, NULL);
            }
            *timedOut = false;
        }
        if (pool->tearDown) {
            return NULL;
        }
        if (pool->queueHead != NULL) {
            PoolJob *job = pool->queueHead;
            TpoolUnqueueJob(pool, job);
            return job;
        }
        if (*timedOut) {
            return NULL;
        }
        /*
         * Spin for a job first (see spin.h), one worker of the pool at a
         * time; whatever the spin sees is tested again from the top.
         */
        LanyxSpinBegin(gate);
        if (pool->spinningWorkers == 0 && LanyxSpinEnabled(gate)) {
            const unsigned seen = __atomic_load_n(&pool->workerSignals, __ATOMIC_RELAXED);
            pool->spinningWorkers++;
            LanyxSpinUnlocked(gate, &pool->poolMutex, [pool, seen] {
                return __atomic_load_n(&pool->workerSignals, __ATOMIC_ACQUIRE) != seen;
            });
            pool->spinningWorkers--;
            /*
             * The lock was let go: a notify since then, even one that came
             * after the spin had given up, has changed the count.
             */
            if (__atomic_load_n(&pool->workerSignals, __ATOMIC_RELAXED) != seen) {
                continue;
            }
        }
        if (pool->idleTime > 0) {
            Tcl_Time limit = LanyxTimeOfMicros(limitUs);
            const Tcl_WideInt before = LanyxNowMicros();
            pool->poolCond.Wait(&pool->poolMutex, &limit);
            *timedOut = LanyxNowMicros() - before >= limitUs;
        } else {
            /* No limit; a negative idle time waits the same way. */
            pool->poolCond.Wait(&pool->poolMutex, NULL);
        }
        LanyxSpinEnd(gate);
    }
}

/*
 * A counted worker stops being counted: a teardown waiting for it is woken,
 * and the last hold on a torn-down pool frees it. Caller holds no pool lock.
 * leaving: the worker was counted in leavingWorkers too.
 */
static void TpoolWorkerGone(PoolRecord *pool, bool leaving)
{
    ThreadCountWorker(-1);
    bool last;
    {
        PoolLock lock(pool);
        pool->numWorkers--;
        if (leaving) {
            pool->leavingWorkers--;
        }
        LANYX_CHECK(pool->numWorkers >= 0 && pool->leavingWorkers >= 0);
        TpoolSignalWaiters(pool);
        last = TpoolUnreferenced(pool);
    }
    if (last) {
        TpoolFree(pool);
    }
    PoolThreadData *tsd = TpoolThreadData();
    tsd->workerOf = NULL;
    tsd->role = WORKER_NONE;
}

/*
 * Thread exit handler of a worker while it runs a job: the job's script has
 * ended the thread on the spot (lanyx::exit where it cannot unwind). The job
 * is dropped (a wait for it then reports "no such job") and the worker stops
 * being counted, so that a teardown, at process exit too, does not wait for
 * it for ever.
 */
struct RunningJob {
    PoolRecord *pool;
    PoolJob *job;
};

static void TpoolWorkerExited(ClientData clientData)
{
    RunningJob *running = static_cast<RunningJob *>(clientData);
    {
        PoolLock lock(running->pool);
        LanyxListRemove(running->pool->runHead, running->job, &PoolJob::next, &PoolJob::prev);
        TpoolFreeJob(running->job);
    }
    TpoolWorkerGone(running->pool, false);
}

/*
 * Thread exit handler of a worker while it runs the exit script, which has
 * ended the thread: the worker stops being counted all the same.
 */
static void TpoolLeaverExited(ClientData clientData)
{
    TpoolWorkerGone(static_cast<PoolRecord *>(clientData), true);
}

/* Why a worker's job loop ended. */
enum TpoolLoopEnd {
    LOOP_LEAVE,     /* teardown or idle time-out: the worker leaves as usual */
    LOOP_EXITED,    /* a job ended the thread (lanyx::exit unwound it) */
    LOOP_UNWOUND,   /* a job was unwound (lanyx::cancel -unwind): the interpreter runs nothing more */
};

/*
 * The job loop of a counted worker. Caller holds poolMutex, which is
 * released while each job runs; it is held on return, when the worker is to
 * leave. LOOP_EXITED drops the job, as TpoolWorkerExited does; after
 * LOOP_UNWOUND the job's failure is kept like any other. A running job is
 * listed in runHead with its interpreter, so that the exit teardown can
 * cancel it.
 */
static TpoolLoopEnd TpoolJobLoop(PoolRecord *pool, Tcl_Interp *interp)
        LANYX_REQUIRES(pool->poolMutex)
{
    LanyxSpinGate *gate = &TpoolThreadData()->jobGate;
    while (!pool->tearDown) {
        TpoolSignalWaiters(pool);
        pool->idleWorkers++;
        bool timedOut;
        PoolJob *job = TpoolNextJob(pool, &timedOut, gate);
        pool->idleWorkers--;
        LANYX_CHECK(pool->idleWorkers >= 0);
        if (job == NULL) {
            if (pool->tearDown || pool->numWorkers > pool->minWorkers) {
                return LOOP_LEAVE;
            }
            continue;
        }
        job->runner = interp;
        job->runnerThread = Tcl_GetCurrentThread();
        LanyxListPush(pool->runHead, job, &PoolJob::next, &PoolJob::prev);
        /*
         * The job runs without the pool lock, let go and taken again by hand
         * rather than by a scope (LxUnlockScope): a job that ends the thread
         * never comes back here, and the platform may unwind this frame
         * then, which must not take the lock of a pool that may be gone.
         */
        pool->poolMutex.Unlock();
        /* A job that ends the thread (lanyx::exit) must not leave it counted. */
        RunningJob running = {pool, job};
        Tcl_CreateThreadExitHandler(TpoolWorkerExited, &running);
        TpoolEval(interp, job->script, job->scriptLen, job->detached ? NULL : &job->result);
        Tcl_DeleteThreadExitHandler(TpoolWorkerExited, &running);
        if (ThreadExitUnwinding()) {
            /* Off the list before the interpreter, which it names, is deleted. */
            pool->poolMutex.Lock();
            LanyxListRemove(pool->runHead, job, &PoolJob::next, &PoolJob::prev);
            TpoolFreeJob(job);
            return LOOP_EXITED;
        }
        /*
         * An unwinding cancellation stays on the interpreter: every later
         * script would fail with "eval unwound", so the worker makes way for
         * a fresh one once the job is filed. A plain lanyx::cancel that came
         * too late for this job must not fail the next one.
         */
        const bool unwound = Tcl_Canceled(interp, TCL_CANCEL_UNWIND) == TCL_ERROR;
        (void)Tcl_Canceled(interp, 0);
        pool->poolMutex.Lock();
        LanyxListRemove(pool->runHead, job, &PoolJob::next, &PoolJob::prev);
        job->runner = NULL;
        Tcl_Free(job->script);
        job->script = NULL;
        if (job->detached || pool->tearDown) {
            TpoolFreeJob(job);
        } else {
            int isNew;
            Tcl_HashEntry *entry = Tcl_CreateHashEntry(pool->jobsDone.Get(),
                    reinterpret_cast<const char *>((intptr_t) job->jobId), &isNew);
            Tcl_SetHashValue(entry, job);
        }
        if (unwound) {
            return LOOP_UNWOUND;
        }
    }
    return LOOP_LEAVE;
}

/* The message of a start that the init script ended with its thread. */
static const char startExitedMessage[] = "worker thread exited in its init script";

/*
 * Reports a failed start through the start-up record on the creator's stack,
 * which is not touched afterwards: message is copied; errorCode and
 * errorInfo are taken and may be NULL.
 */
static void TpoolReportStartFailure(PoolStartup *startup, const char *message, char *errorCode,
        char *errorInfo)
{
    TclMutexGuard lock(&startMutex);
    LanyxAnswerResult(&startup->result, TCL_ERROR, message, errorCode);
    startup->result.errorInfo = errorInfo;
    startCond.Notify();
}

/* Tells the creator that the init script has ended the thread. */
static void TpoolReportStartExited(PoolStartup *startup)
{
    char handle[TPOOL_HANDLE_SIZE];
    TpoolFormatHandle(startup->pool, handle);
    /* The handle has no white space: joined with blanks, the words are a list. */
    std::string code = std::string("LANYX TPOOL INITEXIT ") + handle;
    TpoolReportStartFailure(startup, startExitedMessage,
            LanyxStrDup(code.c_str(), static_cast<int>(code.size())), NULL);
}

/*
 * Thread exit handler of a worker while its init script runs: the script
 * ended the thread on the spot (lanyx::exit where it cannot unwind). The
 * creator is told that the start failed, rather than waiting for an answer
 * that would never come.
 */
static void TpoolStartExited(ClientData clientData)
{
    ThreadCountWorker(-1);
    TpoolReportStartExited(static_cast<PoolStartup *>(clientData));
    PoolThreadData *tsd = TpoolThreadData();
    tsd->workerOf = NULL;
    tsd->role = WORKER_NONE;
}

/*
 * Thread procedure of a worker. Sets up its interpreter and runs the pool's
 * init script, reports the outcome through the start-up record on the
 * creator's stack (not touched afterwards), then serves the job queue until
 * it times out above the minimum or the pool is torn down. A script that
 * ends the thread with lanyx::exit is unwound, and the worker then leaves
 * as if the thread had ended inside it (see the thread exit handlers
 * above), but with its interpreter deleted.
 */
static Tcl_ThreadCreateType TpoolWorker(ClientData clientData)
{
    PoolStartup *startup = static_cast<PoolStartup *>(clientData);
    PoolRecord *pool = startup->pool;
    PoolThreadData *tsd = TpoolThreadData();
    tsd->workerOf = pool;
    tsd->role = WORKER_STARTING;
    /*
     * Counted among the package's running threads until it leaves: a process
     * exit that gives up waiting for a worker then keeps the shared store
     * that the worker may still use.
     */
    ThreadCountWorker(1);

    Tcl_Interp *interp;
    bool started;
    {
        TclMutexGuard lock(&startMutex);
        interp = Tcl_CreateInterp();
        started = ThreadInitInterp(interp) == TCL_OK;
    }
    ThreadSetExitInterp(interp);
    /*
     * The init script runs without any pool lock, so that it may use pool
     * commands, its own pool's included, and start workers of any pool.
     */
    LanyxResult initResult = {TCL_OK, NULL, NULL, NULL};
    if (started && pool->initScript != NULL) {
        Tcl_CreateThreadExitHandler(TpoolStartExited, startup);
        started = TpoolEval(interp, pool->initScript, -1, &initResult) == TCL_OK
                && !ThreadExitUnwinding();
        Tcl_DeleteThreadExitHandler(TpoolStartExited, startup);
    }

    if (!started) {
        if (ThreadExitUnwinding()) {
            TpoolReportStartExited(startup);
        } else {
            /* The creator gets the init script's error code and information. */
            TpoolReportStartFailure(startup, Tcl_GetStringResult(interp),
                    initResult.errorCode, initResult.errorInfo);
            initResult.errorCode = initResult.errorInfo = NULL;
        }
        LanyxDropResult(&initResult);
        tsd->workerOf = NULL;
        tsd->role = WORKER_NONE;
        Tcl_DeleteInterp(interp);
        ThreadBeginEnding();
        ThreadCountWorker(-1);
        ThreadEndCounted(0);
        TCL_THREAD_CREATE_RETURN;
    }
    LanyxDropResult(&initResult);

    /* By hand, not a scope: a job may end the thread inside the loop (see there). */
    pool->poolMutex.Lock();
    pool->numWorkers++;
    {
        TclMutexGuard started(&startMutex);
        startup->result.code = TCL_OK;
        startCond.Notify();
    }
    tsd->role = WORKER_RUNNING;
    const TpoolLoopEnd end = TpoolJobLoop(pool, interp);
    /* A job that has ended the thread: the worker goes without its exit script. */
    const bool leaving = end != LOOP_EXITED;

    /*
     * Leaving. The worker stays counted while its exit script runs, so that
     * a teardown waits for it, but it holds no pool lock meanwhile: the
     * script may use commands on its own pool. A script that ends the
     * thread leaves it uncounted all the same (unwound, it leaves below).
     */
    if (leaving) {
        tsd->role = WORKER_LEAVING;
        pool->leavingWorkers++;
    }
    if (end == LOOP_UNWOUND && !pool->tearDown) {
        /*
         * An unwound worker, whose interpreter can run no exit script
         * either, leaves in mid-life: a fresh worker takes its place when
         * the pool would be short of one, below its minimum or with jobs
         * queued and no worker left to take them. (A post that waits for a
         * worker starts its own.) A failed start leaves the pool as after
         * any failed start.
         */
        const int active = pool->numWorkers - pool->leavingWorkers + pool->startingWorkers;
        if (active < pool->minWorkers || (pool->queuedJobs > 0 && active == 0)) {
            (void)TpoolCreateWorker(interp, pool);
        }
    }
    pool->poolMutex.Unlock();
    ThreadBeginEnding();
    if (end == LOOP_LEAVE && pool->exitScript != NULL) {
        Tcl_CreateThreadExitHandler(TpoolLeaverExited, pool);
        TpoolEval(interp, pool->exitScript, -1, NULL);
        Tcl_DeleteThreadExitHandler(TpoolLeaverExited, pool);
    }
    /*
     * The interpreter goes before the worker stops being counted, so that a
     * teardown (at process exit, say) returns only once it is gone.
     */
    Tcl_DeleteInterp(interp);
    TpoolWorkerGone(pool, leaving);
    ThreadEndCounted(0);
    TCL_THREAD_CREATE_RETURN;
}

/*
 * Starts one worker and waits for it to report. Caller holds poolMutex; it
 * is released during the handshake (so that the new worker's init script
 * may use the pool) and held again on return. While the start is under way
 * the worker is counted in startingWorkers; the end of the start wakes the
 * pool's waiters, whatever its outcome, since a teardown waits for it (the
 * new worker may already have seen the teardown and left). Returns TCL_OK,
 * or TCL_ERROR with the reason in interp (and the init script's error code
 * and information after an init-script failure).
 */
int TpoolCreateWorker(Tcl_Interp *interp, PoolRecord *pool)
{
    PoolStartup startup = {pool, {-1, NULL, NULL, NULL}};
    LanyxResult result;         /* the worker's report, taken under startMutex */

    pool->startingWorkers++;
    bool created;
    {
        /* The handshake runs without the pool lock. */
        LxUnlockScope unlocked(&pool->poolMutex);
        TclMutexGuard lock(&startMutex);
        Tcl_ThreadId id;
        created = Tcl_CreateThread(&id, TpoolWorker, &startup,
                TCL_THREAD_STACK_DEFAULT, TCL_THREAD_NOFLAGS) == TCL_OK;
        while (created && startup.result.code == -1) {
            startCond.Wait(&startMutex, NULL);
        }
        result = startup.result;
    }
    pool->startingWorkers--;
    LANYX_CHECK(pool->startingWorkers >= 0);
    TpoolSignalWaiters(pool);

    if (!created) {
        return TpoolErrorCreate(interp, pool);
    }
    if (result.code == TCL_ERROR) {
        Tcl_ResetResult(interp);
        return LanyxDeliverResult(interp, &result, LanyxDelivery::Pool);
    }
    return TCL_OK;
}

/* ---- teardown --------------------------------------------------------- */

/*
 * Lowers the preserve count; at 0 or below unlinks the pool, so that its
 * handle no longer resolves, and returns 0: the caller then takes a use,
 * lets go of tpoolListMutex and calls TpoolTearDown. Caller holds tpoolListMutex.
 */
int TpoolRelease(PoolRecord *pool)
{
    if (--pool->refCount > 0) {
        return pool->refCount;
    }
    LanyxListRemove(tpoolList, pool, &PoolRecord::next, &PoolRecord::prev);
    return 0;
}

/*
 * Marks an unlinked pool as torn down, ends its suspension and every wait on
 * it, and drops its queued jobs, which never run. Caller holds poolMutex.
 */
static void TpoolMarkTornDown(PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex)
{
    pool->tearDown = 1;
    while (pool->queueHead != NULL) {
        PoolJob *job = pool->queueHead;
        TpoolUnqueueJob(pool, job);
        TpoolFreeJob(job);
    }
    TpoolSignalWaiters(pool);
    TpoolNotifyWorkers(pool);
}

/* Workers and starts a teardown by this thread waits for. Caller holds poolMutex. */
static int TpoolWorkersLeft(PoolRecord *pool, int self) LANYX_REQUIRES(pool->poolMutex)
{
    return pool->numWorkers + pool->startingWorkers - self;
}

/*
 * Tears down an unlinked pool: marks it, ends suspension and every wait on
 * it, and waits (serving this thread's events) until every worker has
 * finished its current job and left; a job that never ends keeps it
 * waiting. Queued jobs never run. A worker of the pool that tears its own
 * pool down waits only for the others and leaves when its job ends. A
 * lanyx::exit served meanwhile ends the wait; the workers leave all the
 * same. The record itself is freed with the last use.
 * Caller holds a use and no lock.
 */
void TpoolTearDown(PoolRecord *pool)
{
    const int self = TpoolWorkerRole(pool) != WORKER_NONE ? 1 : 0;
    PoolLock lock(pool);
    PoolWaitScope scope(lock, pool);
    TpoolMarkTornDown(pool);
    while (TpoolWorkersLeft(pool, self) > 0) {
        TpoolAppendWaiter(pool, &scope.waiter);
        TpoolNotifyWorkers(pool);
        TpoolSleep(pool, &scope.waiter);
        if (ThreadExitUnwinding()) {
            /* lanyx::exit, served meanwhile: the workers leave unwatched. */
            break;
        }
    }
}

/*
 * Starts a teardown at process exit: marks the unlinked pool, ends its
 * waits and drops its queue, without waiting for anything.
 * Caller holds a use and no lock.
 */
void TpoolStopAtExit(PoolRecord *pool)
{
    PoolLock lock(pool);
    TpoolMarkTornDown(pool);
}

/*
 * Asks every running job of the pool but the calling thread's own to unwind,
 * so that its worker can leave. An unwound interpreter
 * stays unwound, so the worker's exit script is cut short too.
 * Caller holds a use and no lock.
 */
void TpoolCancelJobs(PoolRecord *pool)
{
    PoolLock lock(pool);
    const Tcl_ThreadId self = Tcl_GetCurrentThread();
    for (PoolJob *job = pool->runHead; job != NULL; job = job->next) {
        /* Listed with its interpreter only while the job runs, under poolMutex. */
        if (job->runner != NULL && job->runnerThread != self) {
            Tcl_CancelEval(job->runner, NULL, NULL, TCL_CANCEL_UNWIND);
        }
    }
}

/*
 * Waits, for a teardown at process exit and without serving
 * events, until the pool's workers have left or the deadline (microseconds
 * on Tcl's clock, LanyxNowMicros) has passed. Returns whether they have all left; those that have not
 * keep the record, which is then never freed.
 * Caller holds a use and no lock.
 */
bool TpoolAwaitWorkersUntil(PoolRecord *pool, Tcl_WideInt deadlineUs)
{
    const int self = TpoolWorkerRole(pool) != WORKER_NONE ? 1 : 0;
    PoolLock lock(pool);
    while (TpoolWorkersLeft(pool, self) > 0) {
        const Tcl_WideInt leftUs = deadlineUs - LanyxNowMicros();
        if (leftUs <= 0) {
            return false;
        }
        Tcl_Time limit = LanyxTimeOfMicros(leftUs);
        pool->countCond.Wait(&pool->poolMutex, &limit);
    }
    return true;
}
