/*
 * lifetime.cpp --
 *
 *	Thread creation and lifetime: lanyx::create and the body of every created
 *	thread, the wait loop, lanyx::exit and lanyx::unwind, the reference count
 *	of lanyx::preserve and lanyx::release, lanyx::join, and the clean-up when
 *	a registered thread ends.
 */

#include <cstring>

#include "threadInt.h"

namespace {

/* Shared by lanyx::create and the new thread, only under threadMutex. */
struct StartupRecord {
    /* Borrowed; the new thread clears it once it has its copy. */
    const char *script LANYX_GUARDED_BY(threadMutex);
    LxCondition started LANYX_GUARDED_BY(threadMutex);
    /* Why the interpreter could not be set up (LanyxStrDup), or NULL. */
    char *failure LANYX_GUARDED_BY(threadMutex);
};

bool ArgIs(Tcl_Obj *obj, const char *word)
{
    return strcmp(Tcl_GetString(obj), word) == 0;
}

} // namespace

/* What ThreadReserve does to the count. */
enum : int { THREAD_PRESERVE = 1, THREAD_RELEASE = 2 };

static int ThreadReserve(Tcl_Interp *interp, Tcl_ThreadId id, int operation, int wait);

/*
 * Threads made by lanyx::create -joinable that nobody has joined yet, by
 * thread id. Tcl_JoinThread takes any number for a thread and crashes on
 * one that is not a joinable thread still waiting to be joined, so
 * lanyx::join hands it only the ids it takes out of this table. Guarded by
 * threadMutex; set up by the first joinable thread and never deleted.
 */
static LxHashTable joinableTable LANYX_GUARDED_BY(threadMutex);
static bool joinableTableReady LANYX_GUARDED_BY(threadMutex) = false;

/* Caller holds threadMutex. Records a new joinable thread. */
static void ThreadAddJoinableLocked(Tcl_ThreadId id) LANYX_REQUIRES(threadMutex)
{
    if (!joinableTableReady) {
        Tcl_InitHashTable(joinableTable.Get(), TCL_ONE_WORD_KEYS);
        joinableTableReady = true;
    }
    int isNew;
    (void)Tcl_CreateHashEntry(joinableTable.Get(), (char *)id, &isNew);
}

/*
 * Caller holds threadMutex. Takes a joinable thread out of the table for
 * the caller to join: true when it was there, so that no one else joins it.
 */
static bool ThreadClaimJoinableLocked(Tcl_ThreadId id) LANYX_REQUIRES(threadMutex)
{
    if (!joinableTableReady) {
        return false;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(joinableTable.Get(), (char *)id);
    if (entry == NULL) {
        return false;
    }
    Tcl_DeleteHashEntry(entry);
    return true;
}

/* See lanyx.h. */
bool ThreadExitUnwinding()
{
    return ThreadOwnRecord()->exitUnwinding;
}

/* See lanyx.h. */
void ThreadSetExitInterp(Tcl_Interp *interp)
{
    ThreadOwnRecord()->exitInterp = interp;
}

/*
 * Threads made by lanyx::create whose script is over but which have not yet
 * finished Tcl's own clean-up of the thread; under threadMutex. At process
 * exit, with full finalisation, Tcl_Finalize would pull the thread storage
 * and the mutexes from under them (Tcl panics: "unable to set global TSD
 * value"; a thread still on its way out when the exit gives up crashes on
 * the freed mutexes): the exit waits for them first, for as long as one of
 * them finishes within THREAD_END_WAIT_MS of the last. A fixed time for
 * all of them gave up on released threads that were ending one after the
 * other, or slowly on a loaded machine.
 */
static int threadsEnding = 0;
/* Notified as each is done. */
static LxCondition threadsEndingCond LANYX_GUARDED_BY(threadMutex);
enum { THREAD_END_WAIT_MS = 1000 };

/* See lanyx.h. */
void ThreadAwaitEndingAtExit(ClientData)
{
    Tcl_WideInt deadline = LanyxNowMicros() + THREAD_END_WAIT_MS * LANYX_MICROS_PER_MILLI;
    TclMutexGuard lock(&threadMutex);
    int seen = threadsEnding;
    while (threadsEnding > 0) {
        if (threadsEnding != seen) {
            if (threadsEnding < seen) {
                /* One more is out: the others get the full time again. */
                deadline = LanyxNowMicros() + THREAD_END_WAIT_MS * LANYX_MICROS_PER_MILLI;
            }
            seen = threadsEnding;
        }
        Tcl_WideInt left = deadline - LanyxNowMicros();
        if (left <= 0) {
            break;
        }
        Tcl_Time limit = LanyxTimeOfMicros(left);
        threadsEndingCond.Wait(&threadMutex, &limit);
    }
}

/* See lanyx.h. */
void ThreadBeginEnding()
{
    TclMutexGuard lock(&threadMutex);
    threadsEnding++;
}

/* See lanyx.h. */
void ThreadEndCounted(int code)
{
    Tcl_FinalizeThread();
    {
        TclMutexGuard lock(&threadMutex);
        threadsEnding--;
        threadsEndingCond.Notify();
    }
    LanyxExitFinalizedThread(code);
}

/*
 * The body of every thread made by lanyx::create: its own interpreter with
 * the package loaded, registration, the handshake with the creator, then the
 * script. The script's completion code is the thread's exit state. An
 * interpreter that cannot be set up ends the thread before it registers,
 * with TCL_ERROR, and the creator is handed the reason.
 */
static Tcl_ThreadCreateType NewThread(ClientData clientData)
{
    StartupRecord *startPtr = static_cast<StartupRecord *>(clientData);
    ThreadRecord *recPtr = ThreadOwnRecord();

    Tcl_Interp *interp = Tcl_CreateInterp();
    if (ThreadInitInterp(interp) != TCL_OK) {
        {
            TclMutexGuard lock(&threadMutex);
            startPtr->failure = LanyxStrDup(Tcl_GetStringResult(interp), -1);
            startPtr->script = NULL;
            startPtr->started.Notify();
        }
        Tcl_DeleteInterp(interp);
        ThreadBeginEnding();
        ThreadEndCounted(TCL_ERROR);
        TCL_THREAD_CREATE_RETURN;
    }
    recPtr->mainInterp = interp;
    ThreadSetExitInterp(interp);

    char *script;
    int length;
    {
        TclMutexGuard lock(&threadMutex);
        ThreadLinkLocked(recPtr);
        recPtr->createdHere = true;
        threadsRunning++;
        length = (int)strlen(startPtr->script);
        script = LanyxStrDup(startPtr->script, length);
        /* The exit handler frees the copy, also when the script ends the thread. */
        Tcl_CreateThreadExitHandler(ThreadExitProc, script);
        startPtr->script = NULL;
        startPtr->started.Notify();
        /* From here on the creator's record is not touched. */
    }

    Tcl_Preserve(interp);
    int code = Tcl_EvalEx(interp, script, length, TCL_EVAL_GLOBAL);
    if (ThreadExitUnwinding()) {
        /* lanyx::exit has unwound the script: nothing to report. */
        code = THREAD_EXIT_STATE;
    } else if (code != TCL_OK) {
        ThreadErrorProc(interp);
    }
    {
        TclMutexGuard lock(&threadMutex);
        ThreadRetireLocked(recPtr);
        if (!recPtr->countedEnding) {
            recPtr->countedEnding = true;
            threadsEnding++;
        }
    }
    Tcl_DeleteInterp(interp);
    Tcl_Release(interp);
    ThreadEndCounted(code);
    TCL_THREAD_CREATE_RETURN;
}

/*
 * lanyx::create ?-joinable? ?-preserved? ?--? ?script?
 * Starts a thread with an interpreter of its own that runs script (by
 * default lanyx::wait, the event loop) and returns its handle once the new
 * thread is registered. -joinable lets lanyx::join collect its exit state;
 * -preserved gives it a reference count of 1; -- ends the options, so that
 * the next word is the script even if it starts with a dash. The usage text
 * names only -joinable and the script, as scripts have always read it.
 * Errors: the usage, "can't create a new thread", and with -preserved the
 * missing-thread message when the script has already ended (the thread was
 * created all the same).
 * Locks: takes threadMutex, and sleeps on the start-up condition, which
 * releases it, until the new thread is registered.
 */
int ThreadCreateObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);

    const char *script = "lanyx::wait";
    int flags = TCL_THREAD_NOFLAGS;
    bool preserved = false;
    for (int i = 1; i < objc; i++) {
        if (ArgIs(objv[i], "--")) {
            if (i + 2 != objc) {
                goto usage;
            }
            script = Tcl_GetString(objv[i + 1]);
            break;
        } else if (ArgIs(objv[i], "-joinable")) {
            flags |= TCL_THREAD_JOINABLE;
        } else if (ArgIs(objv[i], "-preserved")) {
            preserved = true;
        } else if (i + 1 == objc) {
            script = Tcl_GetString(objv[i]);
        } else {
            goto usage;
        }
    }

    {
        StartupRecord startup = {script, {}, NULL};
        Tcl_ThreadId id;
        bool gone = false;
        bool joinFailed = false;
        char *failure;                  /* the new thread's, once it has started */
        {
            TclMutexGuard lock(&threadMutex);
            if (Tcl_CreateThread(&id, NewThread, &startup, TCL_THREAD_STACK_DEFAULT, flags)
                    != TCL_OK) {
                ThreadErrorCreate(interp);
                return TCL_ERROR;
            }
            if (flags & TCL_THREAD_JOINABLE) {
                /* Under the lock: no join can look before the thread is listed. */
                ThreadAddJoinableLocked(id);
            }
            while (startup.script != NULL) {
                startup.started.Wait(&threadMutex, NULL);
            }
            failure = startup.failure;
            if (failure != NULL) {
                /* Nobody may join a thread that never started: it is joined here. */
                joinFailed = (flags & TCL_THREAD_JOINABLE) && ThreadClaimJoinableLocked(id);
            } else if (preserved) {
                ThreadRecord *recPtr = ThreadFindLocked(id);
                if (recPtr != NULL) {
                    recPtr->preserveCount++;
                } else {
                    gone = true;
                }
            }
        }
        LxFinalizeUnreachable(&startup.started);
        if (failure != NULL) {
            if (joinFailed) {
                int state;
                (void)Tcl_JoinThread(id, &state);
            }
            ThreadErrorStart(interp, failure);
            Tcl_Free(failure);
            return TCL_ERROR;
        }
        if (gone) {
            /* Created all the same, and its script has already ended. */
            ThreadErrorNoSuchThread(interp, id);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, ThreadHandleObj(id));
        return TCL_OK;
    }

usage:
    Tcl_WrongNumArgs(interp, 1, objv, "?-joinable? ?script?");
    return TCL_ERROR;
}

/*
 * Serving inbox items only, a loop gives the events already in Tcl's queue
 * (queued through Tcl by others, Tcl's asynchronous handlers) a turn at
 * least this often. Timers and files, which Tcl only looks at with an empty
 * queue, wait as they always did while messages keep coming: polling them
 * would cost a round trip through the notifier thread of Tcl 8.6.
 */
constexpr long long THREAD_TCL_TURN_NS = 1000000;

/*
 * One pass of the event loop. First, except on the first pass, the stop
 * flag: true means the loop is to end, and nothing was served. Otherwise it
 * serves one event, blocking until there is one: the oldest item of the
 * inbox, served here, or else whatever Tcl_DoOneEvent serves. While the
 * inbox is empty the loop watches it for a while (see spin.h), and senders
 * put their messages there without ringing through Tcl; an event of another
 * kind arriving meanwhile waits at most the spin window longer. Then it
 * blocks in Tcl's wait, and from then on senders ring. Right after an item
 * served here the loop knows the stop flag and whether the inbox is empty
 * (loop), and watches without taking the lock first.
 * Locks: takes threadMutex to look at the inbox, not while it spins.
 */
static bool ThreadServeOneEvent(ThreadRecord *recPtr, ThreadLoopState *loop, bool first)
{
    LanyxSpinGate *gate = &recPtr->messageGate;
    const bool tclTurn = loop->directSinceNs != 0
            && LanyxSpinNowNs() - loop->directSinceNs > THREAD_TCL_TURN_NS;
    const bool quiet = loop->quiet && !tclTurn;
    loop->quiet = false;
    Tcl_Event *item = NULL;
    bool watch = false;
    unsigned seen = 0;
    if (quiet) {
        /* The inbox was empty, and the thread watching it, when the last item was done. */
        if (loop->stop && !first) {
            TclMutexGuard lock(&threadMutex);
            recPtr->watching = false;
            return true;
        }
        LanyxSpinBegin(gate);
        watch = true;
        seen = loop->seen;
    } else {
        TclMutexGuard lock(&threadMutex);
        if (!first && (recPtr->stateBits & stopRequested)) {
            recPtr->watching = false;
            return true;
        }
        if (!tclTurn) {
            item = ThreadTakeInboxLocked(recPtr);
        }
        if (item == NULL) {
            LanyxSpinBegin(gate);
            watch = !tclTurn && LanyxSpinEnabled(gate);
            recPtr->watching = watch;
            seen = __atomic_load_n(&recPtr->messagesQueued, __ATOMIC_RELAXED);
        }
    }
    if (item == NULL && watch) {
        (void)LanyxSpin(gate, [recPtr, seen] {
            return __atomic_load_n(&recPtr->messagesQueued, __ATOMIC_ACQUIRE) != seen;
        });
        TclMutexGuard lock(&threadMutex);
        item = ThreadTakeInboxLocked(recPtr);
        /* Else from here on senders ring: Tcl's wait is where this thread may block. */
        recPtr->watching = false;
    }
    if (item != NULL) {
        if (loop->directSinceNs == 0) {
            loop->directSinceNs = LanyxSpinNowNs();
        }
        ThreadServeInboxItem(recPtr, item, loop);
        return false;
    }
    loop->directSinceNs = 0;
    if (tclTurn) {
        /* Not a wait: one event Tcl has queued, if any, then back to the inbox. */
        gate->judging = false;
        (void)Tcl_ServiceEvent(TCL_ALL_EVENTS);
        return false;
    }
    (void)Tcl_DoOneEvent(TCL_ALL_EVENTS);
    LanyxSpinEnd(gate);
    return false;
}

/*
 * The thread's event loop. Ends with an empty result when a stop was
 * requested, or with an error when the script was cancelled or went over a
 * resource limit. Either way the thread is unregistered and the package's
 * events still queued for it are dropped.
 * Locks: takes threadMutex after each event to test stopRequested; none
 * while it serves events.
 */
int ThreadWaitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, NULL);
        return TCL_ERROR;
    }

    ThreadRecord *recPtr = ThreadOwnRecord();
    Tcl_Interp *mainInterp = recPtr->mainInterp;
    int code = TCL_OK;
    ThreadLoopState loop = {false, false, 0, 0};
    for (bool first = true;; first = false) {
        /*
         * Flow control counts the messages taken (ThreadServeInboxItem), not
         * passes. The stop flag is tested after each event, at the start of
         * the next pass.
         */
        if (ThreadServeOneEvent(recPtr, &loop, first)) {
            break;
        }
        if (Tcl_Canceled(mainInterp, TCL_LEAVE_ERR_MSG | TCL_CANCEL_UNWIND) == TCL_ERROR) {
            code = TCL_ERROR;
            break;
        }
        if (Tcl_LimitExceeded(mainInterp)) {
            code = TCL_ERROR;
            break;
        }
    }

    if (code == TCL_ERROR) {
        /*
         * Tcl_Canceled has left its message in the result: start afresh so
         * that the error reads "Error from thread <handle>\n<errorInfo>".
         */
        const char *info = Tcl_GetVar2(mainInterp, "errorInfo", NULL, TCL_GLOBAL_ONLY);
        Tcl_Obj *infoObj = info != NULL ? Tcl_NewStringObj(info, -1)
                                        : Tcl_DuplicateObj(Tcl_GetObjResult(mainInterp));
        Tcl_IncrRefCount(infoObj);
        char handle[THREAD_HANDLE_SIZE];
        ThreadFormatHandle(Tcl_GetCurrentThread(), handle);
        /* The cancellation's or the limit's own error code outlives the reset. */
        Tcl_Obj *codeObj = ThreadErrorCodeObj(mainInterp);
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "Error from thread ", handle, "\n", Tcl_GetString(infoObj),
                (char *)NULL);
        Tcl_SetObjErrorCode(interp, codeObj);
        Tcl_DecrRefCount(infoObj);
    }

    ThreadListRemove(recPtr);
    /* Dropping the queued events answers waited releases. */
    ThreadDropQueuedEvents();
    return code;
}

/*
 * Is interp the thread's exit interpreter or one of its descendants? A
 * cancellation of the exit interpreter reaches exactly these.
 */
static bool ThreadInExitInterp(Tcl_Interp *interp, Tcl_Interp *exitInterp)
{
    for (; interp != NULL; interp = Tcl_GetParent(interp)) {
        if (interp == exitInterp) {
            return true;
        }
    }
    return false;
}

/*
 * Ends the calling thread. In a thread made by lanyx::create or a pool
 * worker, called from the interpreter its procedure made (see
 * ThreadSetExitInterp) or a child of it, the thread's scripts are unwound
 * instead, so that the procedure can delete the interpreter before the
 * thread exits: that interpreter is cancelled with TCL_CANCEL_UNWIND (which
 * no catch stops, and under which no further command runs) and the
 * cancellation takes effect before this command returns. The message and
 * event procedures leave such a thread's answers to its exit clean-up, as
 * if it had exited inside the script. Anywhere else (another interpreter,
 * a thread the package did not make, a core without cancellation) the
 * thread exits on the spot and its interpreter stays behind.
 * Returns TCL_ERROR (the unwinding, with "thread is exiting" and its error
 * code, which a C caller of the script sees; Tcl's own loops report the
 * cancellation with the same text) or not at all. Unregisters the thread.
 * Locks: takes threadMutex to unregister and to set stopRequested.
 */
int ThreadExitObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    ThreadInit(interp);
    ThreadListRemove(NULL);
    ThreadRecord *recPtr = ThreadOwnRecord();
    if (recPtr->exitInterp != NULL
            && ThreadInExitInterp(interp, recPtr->exitInterp)
            && Tcl_CancelEval(recPtr->exitInterp, Tcl_NewStringObj(threadExitingText, -1), NULL,
                    TCL_CANCEL_UNWIND) == TCL_OK) {
        recPtr->exitUnwinding = true;
        {
            TclMutexGuard lock(&threadMutex);
            recPtr->stateBits |= stopRequested;
        }
        /* Tcl_CancelEval only marks its handler; run it now, not at some later check. */
        (void)Tcl_AsyncInvoke(interp, TCL_ERROR);
        return ThreadErrorExiting(interp);
    }
    ThreadBeginEnding();
    ThreadEndCounted(THREAD_EXIT_STATE);
    return TCL_OK; /* not reached */
}

/*
 * lanyx::unwind
 * Lowers the calling thread's own reference count, as lanyx::release does
 * without a handle: at zero the thread's wait loop ends. Returns the new
 * count, never below 0.
 * Locks: takes threadMutex.
 */
int ThreadUnwindObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, NULL);
        return TCL_ERROR;
    }
    return ThreadReserve(interp, NULL, THREAD_RELEASE, 0);
}

/*
 * Parses the handle that preserve and release are given. A handle that
 * names no thread at all (tid0x0, tid(nil)) is a missing thread like any
 * other: only leaving the handle out means the calling thread, which
 * ThreadReserve is told with a NULL id.
 */
static int ThreadGetNamedId(Tcl_Interp *interp, Tcl_Obj *handleObj, Tcl_ThreadId *idPtr)
{
    if (ThreadGetId(interp, handleObj, idPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*idPtr == NULL) {
        ThreadErrorNoSuchThread(interp, NULL);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * lanyx::preserve ?threadId?
 * Raises the reference count of a thread (the calling thread without a
 * handle), so that it takes one more lanyx::release to end its wait loop.
 * Returns the new count; the missing-thread message for a thread that is
 * not registered.
 * Locks: takes threadMutex.
 */
int ThreadPreserveObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?threadId?");
        return TCL_ERROR;
    }
    Tcl_ThreadId id = NULL;
    if (objc == 2 && ThreadGetNamedId(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    return ThreadReserve(interp, id, THREAD_PRESERVE, 0);
}

/*
 * lanyx::release ?-wait? ?threadId?
 * Lowers the reference count of a thread (the calling thread without a
 * handle). At zero or below the thread is asked to stop; another thread is
 * unregistered at once and woken, and with -wait the caller sleeps until
 * that thread has left its wait loop (or answered the wake-up). Returns the
 * new count, never below 0; the missing-thread message for a thread that is
 * not registered.
 * Locks: takes threadMutex; with -wait sleeps on a reply condition, which
 * releases it.
 */
int ThreadReleaseObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-wait? ?threadId?");
        return TCL_ERROR;
    }
    Tcl_ThreadId id = NULL;
    int wait = 0;
    if (objc > 1) {
        if (ArgIs(objv[1], "-wait")) {
            wait = 1;
            if (objc > 2 && ThreadGetNamedId(interp, objv[2], &id) != TCL_OK) {
                return TCL_ERROR;
            }
        } else if (ThreadGetNamedId(interp, objv[1], &id) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return ThreadReserve(interp, id, THREAD_RELEASE, wait);
}

/*
 * Changes (preserve, release) or reads the reference count of a thread, or
 * with a NULL id of the calling thread. At zero or below the thread's loop is
 * asked to stop; another thread is also unregistered at once and woken, and
 * with wait the caller sleeps until that thread has answered the wake-up or
 * left its loop. Result: the new count, never below 0.
 * Locks: takes threadMutex; a waited release sleeps on a reply condition.
 */
static int ThreadReserve(Tcl_Interp *interp, Tcl_ThreadId id, int operation, int wait)
{
    int count;
    {
        TclMutexGuard lock(&threadMutex);
        ThreadRecord *recPtr;
        if (id == NULL) {
            recPtr = ThreadOwnRecord();
        } else if ((recPtr = ThreadFindLocked(id)) == NULL) {
            ThreadErrorNoSuchThread(interp, id);
            return TCL_ERROR;
        }
        switch (operation) {
        case THREAD_PRESERVE: count = ++recPtr->preserveCount; break;
        case THREAD_RELEASE: count = --recPtr->preserveCount; break;
        default: count = recPtr->preserveCount; break;
        }
        if (count <= 0) {
            recPtr->stateBits |= stopRequested;
            if (id != NULL && id != Tcl_GetCurrentThread()) {
                /* No new message can reach it; the wake-up makes its loop see the flag. */
                ThreadUnlinkLocked(recPtr);
                /* It ends from here on: a process exit now waits for it too. */
                if (recPtr->createdHere && !recPtr->countedEnding) {
                    recPtr->countedEnding = true;
                    threadsEnding++;
                }
                /* With wait, the record may be gone once this returns. */
                ThreadWakeReleased(recPtr, id, wait);
            }
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(count < 0 ? 0 : count));
    return TCL_OK;
}

/*
 * lanyx::join id
 * Waits for a joinable thread made by lanyx::create to end and returns its
 * exit state: its script's completion code, or THREAD_EXIT_STATE after
 * lanyx::exit. Each such thread can be joined once, and never by itself;
 * any other id (not joinable, already joined, the caller) gets "cannot join
 * thread <handle>". Unregistered or ended threads can be joined.
 * Locks: takes threadMutex to claim the thread, none while it waits for it.
 */
int ThreadJoinObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "id");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (ThreadGetId(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    /*
     * Only a joinable thread of lanyx::create that nobody has joined yet;
     * once claimed here no other join can reach it. A thread cannot join
     * itself, so it does not give up its own entry.
     */
    bool claimed = false;
    if (id != Tcl_GetCurrentThread()) {
        TclMutexGuard lock(&threadMutex);
        claimed = ThreadClaimJoinableLocked(id);
    }
    int state;
    int code = claimed ? Tcl_JoinThread(id, &state) : TCL_ERROR;
    if (code == TCL_OK) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(state));
    } else {
        ThreadErrorJoin(interp, id);
    }
    return code;
}

/*
 * Thread-exit clean-up of every registered thread: unregisters it, drops the
 * package's events still queued for it, and answers everyone who still waits
 * on it with "target thread died". clientData is the thread's own script
 * copy, for a thread made by lanyx::create, or NULL.
 */
void ThreadExitProc(ClientData clientData)
{
    if (clientData != NULL) {
        /* A thread made by lanyx::create: it is done running scripts. */
        Tcl_Free((char *)clientData);
        TclMutexGuard lock(&threadMutex);
        threadsRunning--;
        LANYX_CHECK(threadsRunning >= 0);
    }
    static const char diedText[] = "target thread died";
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    {
        TclMutexGuard lock(&threadMutex);
        ThreadRetireLocked(ThreadOwnRecord());
    }
    /*
     * Unregistered, so nothing new arrives. The queued events are dropped
     * without threadMutex: freeing a callback may release an interpreter,
     * which can run arbitrary clean-up.
     */
    ThreadDropQueuedEvents();
    TclMutexGuard lock(&threadMutex);
    ThreadAnswerPendingLocked(self, diedText);
    ThreadAnswerTransfersLocked(self);
}
