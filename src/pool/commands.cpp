/*
 * commands.cpp --
 *
 *	The tpool:: commands, their registration (Tpool_Init) and the process
 *	exit handler that tears down every pool.
 */

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pool/pool.h"

/* The exit handler's registration and the pool's second, once per process. */
static LanyxOnce exitHandlerOnce;

/* See TpoolSecondMs; written once, before any pool exists. */
static int tpoolSecondMs = 1000;

/* The most workers of a pool created without -maxworkers. */
static constexpr int TPOOL_DEFAULT_MAX_WORKERS = 4;

/* ---- messages --------------------------------------------------------- */

/*
 * The pool commands' own errors, each with its error code LANYX TPOOL
 * detail handle ... (doc/tpool.n). Each returns TCL_ERROR. A job's error
 * keeps the code its script left (LanyxDeliverResult).
 */
static int TpoolErrorNotFound(Tcl_Interp *interp, const char *handle)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "can not find threadpool \"", handle, "\"", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "TPOOL", "NOTFOUND", handle, (char *)NULL);
    return TCL_ERROR;
}

/* jobs: the job id, or the list of ids that tpool::wait was given. */
static int TpoolErrorNoSuchJob(Tcl_Interp *interp, const char *handle, Tcl_Obj *jobs)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("no such job", -1));
    Tcl_SetErrorCode(interp, "LANYX", "TPOOL", "NOJOB", handle, Tcl_GetString(jobs),
            (char *)NULL);
    return TCL_ERROR;
}

int TpoolErrorCreate(Tcl_Interp *interp, const PoolRecord *pool)
{
    char handle[TPOOL_HANDLE_SIZE];
    TpoolFormatHandle(pool, handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj("can't create a new thread", -1));
    Tcl_SetErrorCode(interp, "LANYX", "TPOOL", "CREATE", handle, (char *)NULL);
    return TCL_ERROR;
}

/* ---- tpool::create ---------------------------------------------------- */

enum PoolOption { OPT_MIN, OPT_MAX, OPT_IDLE, OPT_INIT, OPT_EXIT };

struct PoolOptionRow {
    char key;                   /* the option word's second character */
    const char *name;
    PoolOption option;
};

/* Exact words only; the second character picks the candidates. */
static constexpr PoolOptionRow poolOptions[] = {
    {'m', "-minworkers", OPT_MIN},
    {'m', "-maxworkers", OPT_MAX},
    {'i', "-idletime", OPT_IDLE},
    {'i', "-initcmd", OPT_INIT},
    {'e', "-exitcmd", OPT_EXIT},
};

static const PoolOptionRow *TpoolFindOption(const char *word)
{
    if (word[0] != '-' || word[1] == '\0') {
        return NULL;
    }
    for (const PoolOptionRow &row : poolOptions) {
        if (row.key == word[1] && strcmp(row.name, word) == 0) {
            return &row;
        }
    }
    return NULL;
}

/*
 * tpool::create ?-minworkers count? ?-maxworkers count? ?-initcmd script?
 *               ?-exitcmd script? ?-idletime seconds?
 * Creates a pool and starts its minimum of workers before returning its
 * handle. A worker that fails to start fails the command and the pool is
 * torn down again.
 */
static int TpoolCreateObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char usage[] = "?-minworkers count? ?-maxworkers count? "
            "?-initcmd script? ?-exitcmd script? ?-idletime seconds?";
    int minWorkers = 0, maxWorkers = TPOOL_DEFAULT_MAX_WORKERS, idleTime = 0;
    const char *initScript = NULL, *exitScript = NULL;

    if ((objc % 2) == 0) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    for (int ii = 1; ii < objc; ii += 2) {
        const PoolOptionRow *row = TpoolFindOption(Tcl_GetString(objv[ii]));
        if (row == NULL) {
            Tcl_WrongNumArgs(interp, 1, objv, usage);
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[ii + 1];
        switch (row->option) {
        case OPT_MIN:
            if (Tcl_GetIntFromObj(interp, value, &minWorkers) != TCL_OK) return TCL_ERROR;
            break;
        case OPT_MAX:
            if (Tcl_GetIntFromObj(interp, value, &maxWorkers) != TCL_OK) return TCL_ERROR;
            break;
        case OPT_IDLE:
            if (Tcl_GetIntFromObj(interp, value, &idleTime) != TCL_OK) return TCL_ERROR;
            break;
        case OPT_INIT:
            initScript = Tcl_GetString(value);
            break;
        case OPT_EXIT:
            exitScript = Tcl_GetString(value);
            break;
        }
    }
    if (minWorkers < 0) {
        minWorkers = 0;
    }
    if (maxWorkers < 0) {
        maxWorkers = TPOOL_DEFAULT_MAX_WORKERS;
    }
    if (minWorkers > maxWorkers) {
        maxWorkers = minWorkers;
    }

    PoolRecord *pool = reinterpret_cast<PoolRecord *>(LanyxAlloc(sizeof(PoolRecord)));
    memset(pool, 0, sizeof(*pool));
    pool->minWorkers = minWorkers;
    pool->maxWorkers = maxWorkers;
    pool->idleTime = idleTime;
    pool->initScript = initScript ? LanyxStrDup(initScript, -1) : NULL;
    pool->exitScript = exitScript ? LanyxStrDup(exitScript, -1) : NULL;
    {
        /* Not yet seen by any other thread; locked so that the lock is made now. */
        PoolLock lock(pool);
        pool->users = 1;        /* this command's own use */
        Tcl_InitHashTable(pool->jobsDone.Get(), TCL_ONE_WORD_KEYS);
    }
    {
        TclMutexGuard lock(&tpoolListMutex);
        LanyxListPush(tpoolList, pool, &PoolRecord::next, &PoolRecord::prev);
    }

    char handle[TPOOL_HANDLE_SIZE];
    TpoolFormatHandle(pool, handle);
    int code = TCL_OK;
    {
        PoolLock lock(pool);
        for (int ii = 0; ii < pool->minWorkers && code == TCL_OK; ii++) {
            code = TpoolCreateWorker(interp, pool);
            if (code == TCL_OK && pool->tearDown) {
                /* Released meanwhile (by a script of its own worker, say). */
                code = TpoolErrorNotFound(interp, handle);
            }
        }
    }
    if (code != TCL_OK) {
        bool unlinked = false;
        {
            TclMutexGuard lock(&tpoolListMutex);
            if (TpoolFindLocked(handle) == pool) {
                unlinked = TpoolRelease(pool) == 0;
            }
        }
        if (unlinked) {
            Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
            TpoolTearDown(pool);
            Tcl_RestoreInterpState(interp, state);
        }
        TpoolUnuse(pool);
        return TCL_ERROR;
    }
    TpoolUnuse(pool);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

/* ---- tpool::names ----------------------------------------------------- */

/* tpool::names: the handles of all live pools, newest first. */
static int TpoolNamesObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    {
        TclMutexGuard lock(&tpoolListMutex);
        for (PoolRecord *pool = tpoolList; pool != NULL; pool = pool->next) {
            char handle[TPOOL_HANDLE_SIZE];
            TpoolFormatHandle(pool, handle);
            Tcl_ListObjAppendElement(interp, list, Tcl_NewStringObj(handle, -1));
        }
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* ---- tpool::post ------------------------------------------------------ */

/* Workers that are or will be taking jobs: leaving ones do not count. */
static int TpoolActiveWorkers(const PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex)
{
    return pool->numWorkers - pool->leavingWorkers + pool->startingWorkers;
}

/*
 * Idle workers that no queued job is already waiting for. A worker that is
 * idle but about to take an earlier job is as good as busy. While the pool
 * is suspended the queue does not move, and posting goes on as long as any
 * worker is idle. Caller holds poolMutex.
 */
static int TpoolFreeWorkers(const PoolRecord *pool) LANYX_REQUIRES(pool->poolMutex)
{
    return pool->suspended ? pool->idleWorkers : pool->idleWorkers - pool->queuedJobs;
}

/*
 * Makes sure that a worker will take the job about to be posted. Without
 * -nowait, waits (serving events) until a worker is free (idle, and not
 * spoken for by a job queued before), starting one more on each pass while
 * the pool is below its maximum, and always when it has no worker at all
 * (so a pool with a maximum of 0 still runs its jobs). With -nowait,
 * starts a worker only when the pool has none. Workers that are leaving
 * count as none, so a job posted while the last one leaves is not
 * stranded. A worker posting to its own pool never waits (it would be
 * waiting for itself) and, while starting or running, starts no worker: it
 * takes the job itself later on. From its exit script it posts as -nowait.
 * Caller holds poolMutex; returns TCL_ERROR with a message in interp.
 */
static int TpoolAwaitWorker(Tcl_Interp *interp, PoolRecord *pool, const char *handle,
        PoolWaiter *waiter, bool nowait) LANYX_REQUIRES(pool->poolMutex)
{
    const int role = TpoolWorkerRole(pool);
    if (role == WORKER_STARTING || role == WORKER_RUNNING) {
        return pool->tearDown ? TpoolErrorNotFound(interp, handle) : TCL_OK;
    }
    if (nowait || role == WORKER_LEAVING) {
        if (!pool->tearDown && TpoolActiveWorkers(pool) == 0) {
            if (TpoolCreateWorker(interp, pool) != TCL_OK) return TCL_ERROR;
        }
        return pool->tearDown ? TpoolErrorNotFound(interp, handle) : TCL_OK;
    }
    while (TpoolFreeWorkers(pool) <= 0) {
        if (pool->tearDown) {
            return TpoolErrorNotFound(interp, handle);
        }
        TpoolAppendWaiter(pool, waiter);
        int workers = TpoolActiveWorkers(pool);
        if (workers < pool->maxWorkers || workers == 0) {
            if (TpoolCreateWorker(interp, pool) != TCL_OK) {
                /* Off the list before returning; keep the message over any events served. */
                Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
                TpoolLeaveWaitList(pool, waiter);
                return Tcl_RestoreInterpState(interp, state);
            }
        }
        TpoolSleep(pool, waiter);
        if (ThreadExitUnwinding()) {
            /* lanyx::exit, served meanwhile: the job is not posted. */
            return ThreadErrorExiting(interp);
        }
    }
    return pool->tearDown ? TpoolErrorNotFound(interp, handle) : TCL_OK;
}

/*
 * tpool::post ?-detached? ?-nowait? tpoolId script
 * Queues a copy of the script; returns its job number, or an empty result
 * for a detached job.
 */
static int TpoolPostObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char usage[] = "?-detached? ?-nowait? tpoolId script";
    bool detached = false, nowait = false;

    if (objc < 3 || objc > 5) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    int ii;
    for (ii = 1; ii < objc; ii++) {
        const char *word = Tcl_GetString(objv[ii]);
        if (word[0] != '-') {
            break;
        }
        if (word[1] == 'd' && strcmp(word, "-detached") == 0) {
            detached = true;
        } else if (word[1] == 'n' && strcmp(word, "-nowait") == 0) {
            nowait = true;
        } else {
            Tcl_WrongNumArgs(interp, 1, objv, usage);
            return TCL_ERROR;
        }
    }
    if (ii + 1 >= objc) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[ii]);
    Tcl_Size scriptLen;
    const char *script = Tcl_GetStringFromObj(objv[ii + 1], &scriptLen);

    PoolUse use(handle);
    PoolRecord *pool = use.pool;
    if (pool == NULL) {
        return TpoolErrorNotFound(interp, handle);
    }
    /* Made before any wait; owned by the pool once queued (see pool.cpp). */
    PoolJob *job = reinterpret_cast<PoolJob *>(LanyxAlloc(sizeof(PoolJob)));
    memset(job, 0, sizeof(*job));
    job->detached = detached;
    job->script = LanyxStrDup(script, scriptLen);
    job->scriptLen = scriptLen;
    Tcl_WideInt jobId = 0;
    {
        PoolLock lock(pool);
        PoolWaitScope scope(lock, pool);
        if (TpoolAwaitWorker(interp, pool, handle, &scope.waiter, nowait) != TCL_OK) {
            TpoolFreeJob(job);
            return TCL_ERROR;
        }
        if (!detached) {
            jobId = job->jobId = ++pool->lastJobId;
        }
        TpoolQueueJob(pool, job);
    }
    if (detached) {
        Tcl_ResetResult(interp);
    } else {
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(jobId));
    }
    return TCL_OK;
}

/* ---- tpool::wait and tpool::cancel ------------------------------------ */

/*
 * The end that tpool::wait and tpool::cancel share: when code is TCL_OK,
 * others goes into the variable the command was given (others is NULL
 * without one) and chosen becomes the result; a variable that cannot be set
 * makes the command fail. Releases both lists. Returns the command's code.
 */
static int TpoolFinishJobLists(Tcl_Interp *interp, int code, Tcl_Obj *chosen, Tcl_Obj *others,
        Tcl_Obj *varName)
{
    if (code == TCL_OK && others != NULL
            && Tcl_ObjSetVar2(interp, varName, NULL, others, TCL_LEAVE_ERR_MSG) == NULL) {
        code = TCL_ERROR;
    }
    if (code == TCL_OK) {
        Tcl_SetObjResult(interp, chosen);
    }
    if (others != NULL) {
        Tcl_DecrRefCount(others);
    }
    Tcl_DecrRefCount(chosen);
    return code;
}

/*
 * tpool::wait tpoolId jobIdList ?listVar?
 * Waits, serving events, until at least one listed job has completed and
 * returns the completed ones (left in place for tpool::get); the variable
 * gets the others. A list none of whose jobs is completed, queued or
 * running can never be satisfied and fails with "no such job"; an empty
 * list returns at once.
 */
static int TpoolWaitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId jobIdList ?listVar");
        return TCL_ERROR;
    }
    /*
     * A private copy of the list: scripts served during the wait cannot
     * shimmer it and free the element array under us.
     */
    Tcl_Obj *jobList = Tcl_DuplicateObj(objv[2]);
    Tcl_IncrRefCount(jobList);
    Tcl_Size listc;
    Tcl_Obj **listv;
    if (Tcl_ListObjGetElements(interp, jobList, &listc, &listv) != TCL_OK) {
        Tcl_DecrRefCount(jobList);
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    PoolUse use(handle);
    PoolRecord *pool = use.pool;
    if (pool == NULL) {
        Tcl_DecrRefCount(jobList);
        return TpoolErrorNotFound(interp, handle);
    }

    Tcl_Obj *done = Tcl_NewListObj(0, NULL);
    Tcl_Obj *pending = NULL;
    Tcl_IncrRefCount(done);
    int code = TCL_OK;
    {
        PoolLock lock(pool);
        PoolWaitScope scope(lock, pool);
        for (;;) {
            if (pool->tearDown) {
                code = TpoolErrorNotFound(interp, handle);
                break;
            }
            if (pending != NULL) {
                Tcl_DecrRefCount(pending);
            }
            pending = objc > 3 ? Tcl_NewListObj(0, NULL) : NULL;
            if (pending != NULL) {
                Tcl_IncrRefCount(pending);
            }
            int found = 0;
            bool live = false;
            for (int ii = 0; ii < listc && code == TCL_OK; ii++) {
                Tcl_WideInt jobId;
                if (Tcl_GetWideIntFromObj(interp, listv[ii], &jobId) != TCL_OK) {
                    code = TCL_ERROR;
                    break;
                }
                Tcl_HashEntry *entry = Tcl_FindHashEntry(pool->jobsDone.Get(),
                        reinterpret_cast<const char *>((intptr_t) jobId));
                PoolJob *job = entry ? static_cast<PoolJob *>(Tcl_GetHashValue(entry)) : NULL;
                if (job != NULL && !job->detached && job->result.text != NULL) {
                    found++;
                    Tcl_ListObjAppendElement(interp, done, listv[ii]);
                } else {
                    if (pending != NULL) {
                        Tcl_ListObjAppendElement(interp, pending, listv[ii]);
                    }
                    live = live || TpoolJobLive(pool, jobId);
                }
            }
            if (code != TCL_OK || found > 0 || listc == 0) {
                break;
            }
            if (!live) {
                code = TpoolErrorNoSuchJob(interp, handle, objv[2]);
                break;
            }
            TpoolAppendWaiter(pool, &scope.waiter);
            TpoolSleep(pool, &scope.waiter);
            if (ThreadExitUnwinding()) {
                /* lanyx::exit, served meanwhile: no more waiting. */
                code = ThreadErrorExiting(interp);
                break;
            }
        }
    }
    Tcl_DecrRefCount(jobList);
    return TpoolFinishJobLists(interp, code, done, pending, objc > 3 ? objv[3] : NULL);
}

/*
 * tpool::cancel tpoolId jobIdList ?listVar?
 * Removes the listed jobs that are still queued, without running them, and
 * returns them; the variable gets the others. Numbers never handed out,
 * 0 and below included, cancel nothing.
 */
static int TpoolCancelObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId jobIdList ?listVar");
        return TCL_ERROR;
    }
    Tcl_Size listc;
    Tcl_Obj **listv;
    if (Tcl_ListObjGetElements(interp, objv[2], &listc, &listv) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    PoolUse use(handle);
    PoolRecord *pool = use.pool;
    if (pool == NULL) {
        return TpoolErrorNotFound(interp, handle);
    }

    Tcl_Obj *cancelled = Tcl_NewListObj(0, NULL);
    Tcl_Obj *kept = objc > 3 ? Tcl_NewListObj(0, NULL) : NULL;
    Tcl_IncrRefCount(cancelled);
    if (kept != NULL) {
        Tcl_IncrRefCount(kept);
    }
    int code = TCL_OK;
    {
        PoolLock lock(pool);
        for (int ii = 0; ii < listc; ii++) {
            Tcl_WideInt jobId;
            if (Tcl_GetWideIntFromObj(interp, listv[ii], &jobId) != TCL_OK) {
                code = TCL_ERROR;
                break;
            }
            /* Detached jobs have no number: none is ever matched. */
            PoolJob *job = jobId > 0 ? pool->queueTail : NULL;
            while (job != NULL && (job->detached || job->jobId != jobId)) {
                job = job->prev;
            }
            if (job != NULL) {
                TpoolUnqueueJob(pool, job);
                TpoolFreeJob(job);
                /* A shorter queue may free a worker for a waiting post. */
                TpoolSignalWaiters(pool);
                Tcl_ListObjAppendElement(interp, cancelled, listv[ii]);
            } else if (kept != NULL) {
                Tcl_ListObjAppendElement(interp, kept, listv[ii]);
            }
        }
    }
    return TpoolFinishJobLists(interp, code, cancelled, kept, objc > 3 ? objv[3] : NULL);
}

/* ---- tpool::get ------------------------------------------------------- */

/*
 * tpool::get tpoolId jobId ?result?
 * Collects a completed job: without a variable, returns the job's result
 * with its completion code (after an error with its errorCode and errorInfo);
 * with one, stores the result there and returns the code. Once only.
 */
static int TpoolGetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId jobId ?result?");
        return TCL_ERROR;
    }
    Tcl_WideInt jobId;
    if (Tcl_GetWideIntFromObj(interp, objv[2], &jobId) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    PoolUse use(handle);
    PoolRecord *pool = use.pool;
    if (pool == NULL) {
        return TpoolErrorNotFound(interp, handle);
    }
    PoolJob *job = NULL;
    {
        PoolLock lock(pool);
        Tcl_HashEntry *entry = Tcl_FindHashEntry(pool->jobsDone.Get(),
                reinterpret_cast<const char *>((intptr_t) jobId));
        if (entry != NULL) {
            job = static_cast<PoolJob *>(Tcl_GetHashValue(entry));
            if (job->collecting) {
                job = NULL;         /* another get is delivering it */
            } else if (objc < 4) {
                Tcl_DeleteHashEntry(entry);
            } else {
                job->collecting = 1;
            }
        }
    }
    if (job == NULL) {
        return TpoolErrorNoSuchJob(interp, handle, objv[2]);
    }
    if (objc > 3) {
        /*
         * The variable is set first, while the record stays in the table
         * marked as being collected: when it cannot be set (an array, a
         * failing trace) the result is kept for another get, and the
         * command fails with Tcl's own message.
         */
        Tcl_Obj *value = Tcl_NewStringObj(job->result.text, -1);
        Tcl_IncrRefCount(value);
        const bool stored = Tcl_ObjSetVar2(interp, objv[3], NULL, value, TCL_LEAVE_ERR_MSG) != NULL;
        Tcl_DecrRefCount(value);
        PoolLock lock(pool);
        job->collecting = 0;
        if (!stored) {
            return TCL_ERROR;
        }
        Tcl_DeleteHashEntry(Tcl_FindHashEntry(pool->jobsDone.Get(),
                reinterpret_cast<const char *>((intptr_t) jobId)));
    }
    /* The record is ours now: taken out of the table, freed here. */
    Tcl_ResetResult(interp);
    const int code = LanyxDeliverResult(interp, &job->result, LanyxDelivery::Pool);
    TpoolFreeJob(job);

    if (objc < 4) {
        return code;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
    return TCL_OK;
}

/* ---- preserve, release, suspend, resume ------------------------------- */

/* tpool::preserve tpoolId: raises the pool's count and returns it. */
static int TpoolReserveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId");
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    int count;
    {
        TclMutexGuard lock(&tpoolListMutex);
        PoolRecord *pool = TpoolFindLocked(handle);
        if (pool == NULL) {
            return TpoolErrorNotFound(interp, handle);
        }
        count = ++pool->refCount;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(count));
    return TCL_OK;
}

/*
 * tpool::release tpoolId: lowers the pool's count; the release that takes
 * it to 0 or below tears the pool down, waiting (serving events, with no
 * lock held) for its workers to finish their current jobs, and returns 0.
 */
static int TpoolReleaseObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId");
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    PoolRecord *pool;
    int count;
    {
        TclMutexGuard lock(&tpoolListMutex);
        pool = TpoolFindLocked(handle);
        if (pool == NULL) {
            return TpoolErrorNotFound(interp, handle);
        }
        count = TpoolRelease(pool);
        if (count == 0) {
            TpoolUseLocked(pool);
        }
    }
    if (count == 0) {
        TpoolTearDown(pool);
        TpoolUnuse(pool);
        if (ThreadExitUnwinding()) {
            /* lanyx::exit, served while the teardown waited. */
            return ThreadErrorExiting(interp);
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(count));
    return TCL_OK;
}

/* tpool::suspend / tpool::resume tpoolId: workers stop / go on taking jobs. */
static int TpoolSuspendResume(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool suspend)
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tpoolId");
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[1]);
    PoolUse use(handle);
    if (use.pool == NULL) {
        return TpoolErrorNotFound(interp, handle);
    }
    {
        PoolLock lock(use.pool);
        use.pool->suspended = suspend;
        if (!suspend) {
            TpoolNotifyWorkers(use.pool);
        }
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

static int TpoolSuspendObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return TpoolSuspendResume(interp, objc, objv, true);
}

static int TpoolResumeObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return TpoolSuspendResume(interp, objc, objv, false);
}

/* ---- registration and process exit ------------------------------------ */

/*
 * Process exit gives running jobs a grace time to end by themselves, then
 * cancels those still running and waits a little more for their workers:
 * half a second and two seconds from the start, in the pool's seconds
 * (TpoolSecondMs). Both times are shared by all pools.
 */
static Tcl_WideInt TpoolExitDeadline(int halfSeconds)
{
    return LanyxNowMicros()
            + (Tcl_WideInt) halfSeconds * TpoolSecondMs() / 2 * LANYX_MICROS_PER_MILLI;
}

/*
 * Tears down every pool at process exit, whatever its count. Exit must end
 * the process: jobs that are still running after the grace time are
 * cancelled (unwound), and the workers get a short time more to leave;
 * those that do not (a job in an endless C-level wait, say for a lock this
 * thread holds) are left behind with their pool's record. No lock is held
 * while waiting, and no events are served.
 */
static void TpoolAppExitHandler(ClientData)
{
    std::vector<PoolRecord *> pools;
    for (;;) {
        PoolRecord *pool;
        {
            TclMutexGuard lock(&tpoolListMutex);
            pool = tpoolList;
            if (pool == NULL) {
                break;
            }
            if (TpoolRelease(pool) != 0) {
                continue;
            }
            TpoolUseLocked(pool);
        }
        TpoolStopAtExit(pool);
        pools.push_back(pool);
    }
    const Tcl_WideInt grace = TpoolExitDeadline(1);
    const Tcl_WideInt deadline = TpoolExitDeadline(4);
    std::vector<PoolRecord *> late;
    for (PoolRecord *pool : pools) {
        if (TpoolAwaitWorkersUntil(pool, grace)) {
            TpoolUnuse(pool);
        } else {
            TpoolCancelJobs(pool);
            late.push_back(pool);
        }
    }
    for (PoolRecord *pool : late) {
        TpoolAwaitWorkersUntil(pool, deadline);
        TpoolUnuse(pool);
    }
}

static constexpr LanyxCommandRow poolCommands[] = {
    {"tpool::create", TpoolCreateObjCmd},
    {"tpool::names", TpoolNamesObjCmd},
    {"tpool::post", TpoolPostObjCmd},
    {"tpool::wait", TpoolWaitObjCmd},
    {"tpool::cancel", TpoolCancelObjCmd},
    {"tpool::get", TpoolGetObjCmd},
    {"tpool::preserve", TpoolReserveObjCmd},
    {"tpool::release", TpoolReleaseObjCmd},
    {"tpool::suspend", TpoolSuspendObjCmd},
    {"tpool::resume", TpoolResumeObjCmd},
};

/*
 * Registers the tpool:: commands in interp and, once per process, the exit
 * handler that tears down all pools.
 */
int Tpool_Init(Tcl_Interp *interp)
{
    if (LanyxCreateCommands(interp, poolCommands) != TCL_OK) {
        return TCL_ERROR;
    }
    LanyxRunOnce(&exitHandlerOnce, [] {
#ifdef LANYX_TEST_BUILD
        const char *second = getenv("LANYX_TEST_SECOND_MS");
        if (second != NULL && atoi(second) > 0) {
            tpoolSecondMs = atoi(second);
        }
#endif
        Tcl_CreateExitHandler(TpoolAppExitHandler, NULL);
    });
    return TCL_OK;
}

int TpoolSecondMs()
{
    return tpoolSecondMs;
}
