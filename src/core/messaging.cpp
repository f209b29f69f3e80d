/*
 * messaging.cpp --
 *
 *	Script messages between threads: lanyx::send and lanyx::broadcast, the
 *	message event and its service in the target, each thread's inbox,
 *	replies to synchronous senders, callbacks that store an asynchronous
 *	result in a variable, the wake-up message of a release, and event-mark
 *	flow control.
 *
 *	The inbox. Messages (and channel transfers) do not go into the
 *	target's Tcl event queue: Tcl_ThreadQueueEvent and Tcl_ThreadAlert find
 *	a thread by walking Tcl's list of every thread's notifier under one
 *	process-wide lock, which costs a send to a thread among hundreds tens
 *	of microseconds. They go into the target's inbox, a list under
 *	threadMutex, and one drain event in the target's Tcl queue serves it,
 *	one item per Tcl event, so that update, vwait and every other event
 *	loop serve messages one at a time among the other events, as always.
 *	A sender rings through Tcl (queues the drain event and alerts the
 *	thread) only when no drain event is pending and the target's wait
 *	loop is not watching its inbox; a thread that is spinning in its loop,
 *	or running with a drain event queued, gets its message without Tcl.
 *
 *	Who frees what: the sender allocates the job (and callback, event,
 *	reply); the target frees the job after running it; the drain frees the
 *	event (Tcl frees the drain events); the target allocates the reply
 *	texts and the waiting sender frees them with the reply. A callback
 *	travels back home as a job and is freed there, also when its script
 *	never completes: a target that ends first answers it with "target
 *	thread died".
 */

#include <cstring>

#include "threadInt.h"

/* The replies that senders wait for; guarded by threadMutex. */
static ReplyRecord *resultList LANYX_GUARDED_BY(threadMutex) = NULL;

/* ---- jobs -------------------------------------------------------------- */

void ThreadSendFree(char *payload)
{
    Tcl_Free(payload);
}

int ThreadSendEval(Tcl_Interp *interp, JobRecord *job)
{
    return Tcl_EvalEx(interp, static_cast<const char *>(job->payload), -1, TCL_EVAL_GLOBAL);
}

static int ThreadCallbackSetVar(Tcl_Interp *interp, JobRecord *job);

/* A job that evaluates a copy of script in the receiving thread's main interpreter. */
static JobRecord *ThreadNewScriptJob(const char *script, Tcl_Size length)
{
    JobRecord *job = ThreadAllocZeroed<JobRecord>();
    job->run = ThreadSendEval;
    job->payload = LanyxStrDup(script, length);
    job->releasePayload = (Tcl_FreeProc *)ThreadSendFree;
    return job;
}

/*
 * Frees a job or a callback with its payload. A callback holds a preserve on
 * the interpreter that issued the send; that is released only in the
 * interpreter's own thread. A callback discarded elsewhere (its home thread
 * gone or unreachable) keeps it: releasing another thread's interpreter
 * could delete it in the wrong thread.
 */
static void ThreadFreeProc(ClientData clientData)
{
    JobRecord *job = static_cast<JobRecord *>(clientData);
    if (job == NULL) {
        return;
    }
    if (job->payload != NULL) {
        job->releasePayload((char *)job->payload);
    }
    if (job->run == ThreadCallbackSetVar) {
        CallbackRecord *cbPtr = reinterpret_cast<CallbackRecord *>(job);
        LanyxDropResult(&cbPtr->result);
        if (cbPtr->homeThread == Tcl_GetCurrentThread()) {
            Tcl_Release(job->runInterp);
        }
    }
    LanyxFree((char *)job);
}

/* ---- replies ----------------------------------------------------------- */

/* Caller holds threadMutex. */
static void ThreadReplyLinkLocked(ReplyRecord *reply) LANYX_REQUIRES(threadMutex)
{
    LanyxListPush(resultList, reply, &ReplyRecord::nextReply, &ReplyRecord::prevReply);
}

/* Caller holds threadMutex. */
static void ThreadReplyUnlinkLocked(ReplyRecord *reply) LANYX_REQUIRES(threadMutex)
{
    LanyxListRemove(resultList, reply, &ReplyRecord::nextReply, &ReplyRecord::prevReply);
}

/* Caller holds threadMutex. Answers a pending reply with a text no script gave. */
static void ThreadAnswerLocked(ReplyRecord *reply, const char *text, int code) LANYX_REQUIRES(threadMutex)
{
    LanyxAnswerResult(&reply->result, code, text, NULL);
    reply->replyReady.Notify();
    __atomic_store_n(&reply->answered, 1, __ATOMIC_RELEASE);
}

/*
 * Caller holds threadMutex. Answers every reply still pending on target.
 * Replies the target has already answered keep their answer.
 */
void ThreadAnswerPendingLocked(Tcl_ThreadId target, const char *text)
{
    for (ReplyRecord *reply = resultList; reply != NULL; reply = reply->nextReply) {
        if (reply->targetThread == target && reply->result.text == NULL) {
            ThreadAnswerLocked(reply, text, TCL_ERROR);
        }
    }
}

/*
 * The calling thread takes a message off its queue: a message counted for
 * flow control leaves queuedCount, and the senders it held back test the
 * mark again. Reads and writes the event, so the caller must still own it.
 * Locks: caller holds none; takes threadMutex for a counted message.
 */
static void ThreadMessageTaken(MessageEvent *evPtr)
{
    if (!evPtr->counted) {
        return;
    }
    evPtr->counted = false;
    ThreadRecord *recPtr = ThreadOwnRecord();
    TclMutexGuard lock(&threadMutex);
    recPtr->queuedCount--;
    if (recPtr->flowWaiters > 0) {
        recPtr->progressCond.Notify();
    }
}

/*
 * A callback whose script will never complete, its target ending first:
 * answers it with "target thread died", as a failed script, and sends it home
 * where the variable is set and a background error raised. Also a
 * thread-exit handler, for a script that ends its thread.
 * Locks: caller holds none; takes threadMutex to send.
 */
static void ThreadCallbackDied(ClientData clientData)
{
    CallbackRecord *cbPtr = static_cast<CallbackRecord *>(clientData);
    LanyxDropResult(&cbPtr->result);
    /* The thread that ends is the one that drops the callback. */
    LanyxAnswerResult(&cbPtr->result, TCL_ERROR, "target thread died",
            ThreadDiedErrorCodeText(Tcl_GetCurrentThread()));
    (void)ThreadSend(NULL, cbPtr->homeThread, &cbPtr->job, NULL, 0);
}

/*
 * A message that will never run (still queued when its target's loop ends or
 * the target exits, or its target has no interpreter left): frees the job. A
 * waiting sender is answered at once: a waited release with an empty result,
 * a synchronous send with "target thread died"; a callback goes home with
 * "target thread died".
 * Locks: caller holds none; takes threadMutex to answer.
 */
static void ThreadDropMessage(MessageEvent *evPtr)
{
    ThreadMessageTaken(evPtr);
    if (evPtr->reply != NULL) {
        TclMutexGuard lock(&threadMutex);
        if (evPtr->reply->result.text == NULL) {
            if (evPtr->job == NULL) {
                ThreadAnswerLocked(evPtr->reply, "", TCL_OK);
            } else {
                ThreadAnswerLocked(evPtr->reply, "target thread died", TCL_ERROR);
            }
        }
        evPtr->reply = NULL;
    }
    ThreadFreeProc(evPtr->job);
    if (evPtr->callback != NULL) {
        ThreadCallbackDied(evPtr->callback);
    }
    evPtr->job = NULL;
    evPtr->callback = NULL;
}

/* ---- the inbox ---------------------------------------------------------- */

static int ThreadDrainEventProc(Tcl_Event *ev, int mask);

/*
 * Caller holds threadMutex and recPtr has no drain event pending: queues
 * one, for the calling thread in its own queue (no list walk, no alert
 * needed), for another through Tcl_ThreadQueueEvent and Tcl_ThreadAlert.
 * A message for the head of the inbox has its drain at the head of the
 * Tcl queue too, so that it also overtakes the other events queued there.
 */
static void ThreadQueueDrainLocked(ThreadRecord *recPtr, Tcl_ThreadId id, bool atHead)
        LANYX_REQUIRES(threadMutex)
{
    Tcl_Event *drain = reinterpret_cast<Tcl_Event *>(Tcl_Alloc(sizeof(Tcl_Event)));
    drain->proc = ThreadDrainEventProc;
    drain->nextPtr = NULL;
    Tcl_QueuePosition position = atHead ? TCL_QUEUE_HEAD : TCL_QUEUE_TAIL;
    if (id == Tcl_GetCurrentThread()) {
        Tcl_QueueEvent(drain, position);
    } else {
        Tcl_ThreadQueueEvent(id, drain, position);
        Tcl_ThreadAlert(id);
    }
    recPtr->drainPending = true;
}

/* See threadInt.h. */
void ThreadPostLocked(ThreadRecord *recPtr, Tcl_ThreadId id, Tcl_Event *ev, bool atHead)
{
    if (recPtr->inboxHead == NULL) {
        ev->nextPtr = NULL;
        recPtr->inboxHead = recPtr->inboxTail = ev;
    } else if (atHead) {
        ev->nextPtr = recPtr->inboxHead;
        recPtr->inboxHead = ev;
    } else {
        ev->nextPtr = NULL;
        recPtr->inboxTail->nextPtr = ev;
        recPtr->inboxTail = ev;
    }
    __atomic_add_fetch(&recPtr->messagesQueued, 1, __ATOMIC_RELEASE);
    /*
     * A pending drain event will serve this one too (each drain queues the
     * next while the inbox is not empty); a watching loop looks under this
     * lock before it blocks. Only a thread blocked in Tcl's wait, or busy
     * elsewhere with no drain queued, needs Tcl to reach it.
     */
    if (!recPtr->drainPending && !recPtr->watching) {
        ThreadQueueDrainLocked(recPtr, id, atHead);
    }
}

static void ThreadServeMessage(ThreadRecord *recPtr, MessageEvent *evPtr, ThreadLoopState *loop);

/*
 * Caller holds threadMutex. After a message that ended with code: with
 * unwind-on-error a failure puts the thread in error state, and ends its
 * loop unless it is preserved.
 */
static void ThreadApplyUnwindLocked(ThreadRecord *recPtr, int code) LANYX_REQUIRES(threadMutex)
{
    if (code != TCL_OK && (recPtr->stateBits & unwindOnError)) {
        recPtr->stateBits |= inErrorState;
        if (recPtr->preserveCount == 0) {
            recPtr->stateBits |= stopRequested;
        }
    }
}

/*
 * Caller holds threadMutex. The wait loop (loop, NULL for any other caller)
 * is done with an item: it watches the inbox from here on, and notes what
 * its next pass would otherwise take the lock to learn.
 */
static void ThreadSettleLoopLocked(ThreadRecord *recPtr, ThreadLoopState *loop)
        LANYX_REQUIRES(threadMutex)
{
    if (loop == NULL) {
        return;
    }
    recPtr->watching = true;
    loop->stop = (recPtr->stateBits & stopRequested) != 0;
    loop->quiet = recPtr->inboxHead == NULL;
    loop->seen = __atomic_load_n(&recPtr->messagesQueued, __ATOMIC_RELAXED);
}

/* See threadInt.h. */
Tcl_Event *ThreadTakeInboxLocked(ThreadRecord *recPtr)
{
    Tcl_Event *item = recPtr->inboxHead;
    if (item == NULL) {
        return NULL;
    }
    recPtr->inboxHead = item->nextPtr;
    if (recPtr->inboxHead == NULL) {
        recPtr->inboxTail = NULL;
    } else if (!recPtr->drainPending) {
        ThreadQueueDrainLocked(recPtr, Tcl_GetCurrentThread(), false);
    }
    item->nextPtr = NULL;
    /* The item's script may run an event loop that only a drain event reaches. */
    recPtr->watching = false;
    return item;
}

/* See threadInt.h. */
void ThreadServeInboxItem(ThreadRecord *recPtr, Tcl_Event *item, ThreadLoopState *loop)
{
    if (item->proc == ThreadEventProc) {
        /* Copied and freed first: the message's script may end the thread. */
        MessageEvent message = *reinterpret_cast<MessageEvent *>(item);
        Tcl_Free((char *)item);
        ThreadServeMessage(recPtr, &message, loop);
        return;
    }
    /* A channel transfer: it runs no script. */
    (void)item->proc(item, TCL_ALL_EVENTS);
    Tcl_Free((char *)item);
    if (loop != NULL) {
        TclMutexGuard lock(&threadMutex);
        ThreadSettleLoopLocked(recPtr, loop);
    }
}

/*
 * The drain event, in the inbox's own thread: serves the oldest item of the
 * inbox, having first queued the next drain event if more are waiting, so
 * that an event loop run by the item's script (update, vwait) serves them
 * too. Always consumes the event.
 * Locks: takes threadMutex to take the item; none while it is served.
 */
static int ThreadDrainEventProc(Tcl_Event *, int)
{
    ThreadRecord *recPtr = ThreadOwnRecord();
    Tcl_Event *item;
    {
        TclMutexGuard lock(&threadMutex);
        recPtr->drainPending = false;
        item = ThreadTakeInboxLocked(recPtr);
    }
    if (item != NULL) {
        ThreadServeInboxItem(recPtr, item, NULL);
    }
    return 1;
}

/* The filter given to Tcl_DeleteEvents: the drain events. Takes no lock. */
static int ThreadIsDrainEvent(Tcl_Event *ev, ClientData)
{
    return ev->proc == ThreadDrainEventProc;
}

/* See threadInt.h. */
void ThreadDropQueuedEvents()
{
    ThreadRecord *recPtr = ThreadOwnRecord();
    /*
     * A drain event that an outer event loop is serving has no procedure
     * any more (that is how Tcl marks it) and stays; it has already taken
     * its item.
     */
    Tcl_DeleteEvents(ThreadIsDrainEvent, NULL);
    Tcl_Event *item;
    {
        TclMutexGuard lock(&threadMutex);
        item = recPtr->inboxHead;
        recPtr->inboxHead = recPtr->inboxTail = NULL;
        recPtr->drainPending = false;
        recPtr->watching = false;
    }
    /*
     * Without threadMutex: freeing a callback may release an interpreter,
     * which can run arbitrary clean-up. A channel stays cut loose; its
     * sender takes it back when answered.
     */
    while (item != NULL) {
        Tcl_Event *next = item->nextPtr;
        if (item->proc == ThreadEventProc) {
            ThreadDropMessage(reinterpret_cast<MessageEvent *>(item));
        }
        Tcl_Free((char *)item);
        item = next;
    }
}

/* ---- sending ------------------------------------------------------------ */

/* A message event for an inbox; the drain frees it once served or dropped. */
static MessageEvent *ThreadNewMessageEvent(JobRecord *job, CallbackRecord *callback)
{
    MessageEvent *evPtr = reinterpret_cast<MessageEvent *>(Tcl_Alloc(sizeof(MessageEvent)));
    evPtr->event.proc = ThreadEventProc;
    evPtr->event.nextPtr = NULL;
    evPtr->job = job;
    evPtr->callback = callback;
    evPtr->reply = NULL;
    evPtr->counted = false;
    return evPtr;
}

/*
 * The reply record that a thread waits on in its synchronous sends and
 * waited releases. A thread waits for one answer at a time (it serves no
 * events meanwhile), so one record per thread, reused, does: no allocation
 * per send, and above all one condition for the thread's life instead of one
 * per send, since Tcl takes its process-wide lock to create a condition and
 * again to finalize it. A nested use (none is known) and any use after the
 * thread's exit handler has finalized the condition get a record of their
 * own, as every send once did.
 */
struct ReplyThreadData {
    ReplyRecord reply;
    bool inUse;
    bool finalized;                 /* the thread is exiting: the condition is gone */
    bool exitHandlerSet;
};

static Tcl_ThreadDataKey replyDataKey;

static ReplyThreadData *ThreadReplyData()
{
    return static_cast<ReplyThreadData *>(
            Tcl_GetThreadData(&replyDataKey, (int)sizeof(ReplyThreadData)));
}

/* Thread exit handler: finalizes the condition of the thread's own reply record. */
static void ThreadFinalizeOwnReply(ClientData clientData)
{
    ReplyThreadData *tsd = static_cast<ReplyThreadData *>(clientData);
    LxFinalizeUnreachable(&tsd->reply.replyReady);
    tsd->finalized = true;
}

/*
 * A reply record, linked into resultList, that the calling thread waits for:
 * its own one when free, else a new one. Caller holds threadMutex.
 */
static ReplyRecord *ThreadNewReplyLocked(Tcl_ThreadId target) LANYX_REQUIRES(threadMutex)
{
    ReplyThreadData *tsd = ThreadReplyData();
    ReplyRecord *reply;
    if (!tsd->inUse && !tsd->finalized) {
        if (!tsd->exitHandlerSet) {
            Tcl_CreateThreadExitHandler(ThreadFinalizeOwnReply, tsd);
            tsd->exitHandlerSet = true;
        }
        reply = &tsd->reply;
        LxCondition kept = reply->replyReady;
        memset(reply, 0, sizeof(*reply));
        reply->replyReady = kept;
        tsd->inUse = true;
    } else {
        reply = ThreadAllocZeroed<ReplyRecord>();
    }
    reply->targetThread = target;
    reply->waitingThread = Tcl_GetCurrentThread();
    ThreadReplyLinkLocked(reply);
    return reply;
}

/*
 * Frees the texts of an answered reply that ThreadAwaitReplyLocked has
 * unlinked, and gives the record back: the thread's own one for the next
 * send, any other one with its condition. Takes no lock: nothing else
 * refers to the record any more.
 */
static void ThreadDoneReply(ReplyRecord *reply)
{
    LanyxDropResult(&reply->result);
    ReplyThreadData *tsd = ThreadReplyData();
    if (reply == &tsd->reply) {
        tsd->inUse = false;
        return;
    }
    LxFinalizeUnreachable(&reply->replyReady);
    LanyxFree((char *)reply);
}

/*
 * Waits until the reply is answered and unlinks it: spins for the answer
 * first (see spin.h), then sleeps on the condition. Caller holds
 * threadMutex; the spin and the wait release it.
 */
static void ThreadAwaitReplyLocked(ReplyRecord *reply) LANYX_REQUIRES(threadMutex)
{
    if (reply->result.text == NULL) {
        LanyxSpinGate *gate = &ThreadOwnRecord()->replyGate;
        LanyxSpinBegin(gate);
        LanyxSpinUnlocked(gate, &threadMutex,
                [reply] { return __atomic_load_n(&reply->answered, __ATOMIC_ACQUIRE) != 0; });
        while (reply->result.text == NULL) {
            reply->replyReady.Wait(&threadMutex, NULL);
        }
        LanyxSpinEnd(gate);
    }
    ThreadReplyUnlinkLocked(reply);
}

/* An asynchronous send to the calling thread itself, run when it is next idle. */
static void ThreadIdleProc(ClientData clientData)
{
    JobRecord *job = static_cast<JobRecord *>(clientData);
    Tcl_Interp *interp = job->runInterp;
    if (!Tcl_InterpDeleted(interp) && job->run(interp, job) != TCL_OK
            && !ThreadExitUnwinding()) {
        ThreadErrorProc(interp);
    }
    Tcl_Release(interp);
    ThreadFreeProc(job);
}

/*
 * Caller holds threadMutex. After an asynchronous message: sleeps while the
 * target's queue is over its event mark. Re-finds the target before every
 * wait and counts itself in flowWaiters while it sleeps, so that an ending
 * target can wake it and wait for it to let go (ThreadRetireLocked); a
 * target that is gone simply ends the wait.
 */
static void ThreadFlowWaitLocked(Tcl_ThreadId id) LANYX_REQUIRES(threadMutex)
{
    for (;;) {
        ThreadRecord *recPtr = ThreadFindLocked(id);
        if (recPtr == NULL || recPtr->eventMark <= 0 || recPtr->queuedCount <= recPtr->eventMark) {
            return;
        }
        recPtr->flowWaiters++;
        recPtr->progressCond.Wait(&threadMutex, NULL);
        if (--recPtr->flowWaiters == 0) {
            /* An ending target may be waiting for its last sender to let go. */
            recPtr->progressCond.Notify();
        }
    }
}

/*
 * Caller holds threadMutex. The thread that thread is blocked on, or NULL:
 * a thread in a synchronous send or a waited release waits for one reply,
 * a thread in a channel transfer for one receiver, and never for more than
 * one of these at a time.
 */
static Tcl_ThreadId ThreadAwaitedLocked(Tcl_ThreadId thread) LANYX_REQUIRES(threadMutex)
{
    for (ReplyRecord *reply = resultList; reply != NULL; reply = reply->nextReply) {
        if (reply->waitingThread == thread && reply->result.text == NULL) {
            return reply->targetThread;
        }
    }
    for (TransferOutcome *outPtr = threadTransferList; outPtr != NULL; outPtr = outPtr->nextOutcome) {
        if (outPtr->fromThread == thread && outPtr->status < 0) {
            return outPtr->toThread;
        }
    }
    return NULL;
}

/*
 * Caller holds threadMutex. Would the calling thread, by blocking on
 * target, close a cycle of threads that each wait for the next one? None
 * of them serves events while it waits, so nobody in the cycle could ever
 * be answered.
 */
static bool ThreadWaitCloseCycleLocked(Tcl_ThreadId target) LANYX_REQUIRES(threadMutex)
{
    if (resultList == NULL && threadTransferList == NULL) {
        return false;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    /* A chain longer than the waits there are has a cycle without us. */
    int limit = 0;
    for (ReplyRecord *reply = resultList; reply != NULL; reply = reply->nextReply) {
        limit++;
    }
    for (TransferOutcome *outPtr = threadTransferList; outPtr != NULL; outPtr = outPtr->nextOutcome) {
        limit++;
    }
    Tcl_ThreadId thread = target;
    for (int hops = 0; hops <= limit; hops++) {
        thread = ThreadAwaitedLocked(thread);
        if (thread == NULL) {
            return false;
        }
        if (thread == self) {
            return true;
        }
    }
    return false;
}

/* See threadInt.h. */
bool ThreadWaitWouldDeadlockLocked(Tcl_Interp *interp, Tcl_ThreadId target, const char *what)
{
    if (!ThreadWaitCloseCycleLocked(target)) {
        return false;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    Tcl_ThreadId thread;

    Tcl_Obj *chain = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, chain, ThreadHandleObj(self));
    for (thread = target; thread != self; thread = ThreadAwaitedLocked(thread)) {
        Tcl_ListObjAppendElement(NULL, chain, ThreadHandleObj(thread));
    }
    Tcl_ListObjAppendElement(NULL, chain, ThreadHandleObj(self));

    Tcl_Obj *message = Tcl_NewStringObj(what, -1);
    Tcl_AppendToObj(message, " would deadlock:", -1);
    Tcl_Size count;
    Tcl_Obj **elems;
    Tcl_ListObjGetElements(NULL, chain, &count, &elems);
    for (int i = 0; i < count; i++) {
        Tcl_AppendToObj(message, i ? " waits for " : " ", -1);
        Tcl_AppendObjToObj(message, elems[i]);
    }
    Tcl_SetObjResult(interp, message);
    Tcl_Obj *code = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj("LANYX", -1));
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj("DEADLOCK", -1));
    Tcl_ListObjAppendElement(NULL, code, chain);
    Tcl_SetObjErrorCode(interp, code);
    return true;
}

/*
 * Queues a message for another thread and, for a synchronous send, waits for
 * its answer. Takes ownership of job and callback on every path. Returns the
 * target's completion code with its result in interp, or TCL_ERROR when the
 * target is gone or in error, or when a synchronous send would deadlock. An
 * asynchronous sender held back by flow control returns TCL_OK when the
 * target ends meanwhile. With a NULL interp (clean-up that has none, an
 * asynchronous send to another thread only) a refusal leaves no message and
 * flow control does not hold the caller back.
 * Locks: takes threadMutex; sleeps on the reply's condition or the target's
 * progressCond, which release it.
 */
int ThreadSend(Tcl_Interp *interp, Tcl_ThreadId id, JobRecord *job, CallbackRecord *callback,
        int flags)
{
    TclMutexGuard lock(&threadMutex);
    ThreadRecord *recPtr = ThreadFindLocked(id);
    if (recPtr == NULL || (recPtr->stateBits & inErrorState)
            || (interp == NULL && id == Tcl_GetCurrentThread())) {
        lock.Release();
        ThreadFreeProc(job);
        ThreadFreeProc(callback);
        if (interp == NULL) {
            /* Nobody to tell. */
        } else if (recPtr == NULL) {
            ThreadErrorNoSuchThread(interp, id);
        } else {
            ThreadErrorInError(interp, id);
        }
        return TCL_ERROR;
    }

    if (id == Tcl_GetCurrentThread()) {
        lock.Release();
        if (flags & SendSync) {
            int code = job->run(interp, job);
            ThreadFreeProc(job);
            return code;
        }
        job->runInterp = interp;
        Tcl_Preserve(interp);
        Tcl_DoWhenIdle(ThreadIdleProc, job);
        return TCL_OK;
    }

    if ((flags & SendSync) && ThreadWaitWouldDeadlockLocked(interp, id, "synchronous send")) {
        lock.Release();
        ThreadFreeProc(job);
        ThreadFreeProc(callback);
        return TCL_ERROR;
    }

    MessageEvent *evPtr = ThreadNewMessageEvent(job, callback);
    if (recPtr->eventMark > 0) {
        recPtr->queuedCount++;
        evPtr->counted = true;
    }

    ReplyRecord *reply = NULL;
    if (flags & SendSync) {
        reply = ThreadNewReplyLocked(id);
        evPtr->reply = reply;
    }

    ThreadPostLocked(recPtr, id, &evPtr->event, (flags & SendAtHead) != 0);

    if (reply == NULL) {
        if (interp != NULL) {
            ThreadFlowWaitLocked(id);
        }
        lock.Release();
        return TCL_OK;
    }

    Tcl_ResetResult(interp);
    ThreadAwaitReplyLocked(reply);
    lock.Release();

    if (reply->result.code == TCL_ERROR && reply->result.errorCode == NULL) {
        /* Only the answers a thread's end gives ("target thread died") carry none. */
        ThreadErrorDied(interp, id);
    }
    const int code = LanyxDeliverResult(interp, &reply->result, LanyxDelivery::Sync);
    ThreadDoneReply(reply);
    return code;
}

/*
 * Caller holds threadMutex and has unlinked the released thread. Queues the
 * wake-up message that makes its loop see the stop flag; with wait, sleeps
 * until the message is answered (serviced, dropped with the loop's end, or
 * answered by the thread's exit clean-up), unless the thread waits for the
 * caller's own answer. The answer's text is discarded.
 */
void ThreadWakeReleased(ThreadRecord *recPtr, Tcl_ThreadId id, int wait)
{
    ReplyRecord *reply = NULL;
    /*
     * A released thread that is itself waiting for us (directly or along a
     * chain) could never answer: then the release does not wait.
     */
    if (wait && !ThreadWaitCloseCycleLocked(id)) {
        reply = ThreadNewReplyLocked(id);
    }
    MessageEvent *evPtr = ThreadNewMessageEvent(NULL, NULL);
    evPtr->reply = reply;
    ThreadPostLocked(recPtr, id, &evPtr->event, false);
    if (reply == NULL) {
        return;
    }
    ThreadAwaitReplyLocked(reply);
    ThreadDoneReply(reply);
}

/* ---- receiving ---------------------------------------------------------- */

/*
 * Serves a message in the target thread: runs its job, then answers the
 * waiting sender, sends the callback home, or reports a failure nobody waits
 * for. A failure also applies unwind-on-error. evPtr is a copy of the
 * message, taken out of the inbox. loop: the state of the wait loop when
 * the loop itself calls (it looks at the inbox again before it runs
 * anything else or blocks, so that once the job is done senders need not
 * ring), else NULL.
 */
static void ThreadServeMessage(ThreadRecord *recPtr, MessageEvent *evPtr, ThreadLoopState *loop)
{
    JobRecord *job = evPtr->job;
    CallbackRecord *cbPtr = evPtr->callback;
    ReplyRecord *reply = evPtr->reply;
    Tcl_Interp *interp = (job != NULL && job->runInterp != NULL) ? job->runInterp
                                                                  : recPtr->mainInterp;
    int code = TCL_OK;
    ThreadMessageTaken(evPtr);
    if (interp == NULL || (job != NULL && job->run == ThreadSendEval && Tcl_InterpDeleted(interp))) {
        /*
         * The thread's main interpreter has been deleted (or is marked
         * deleted while something keeps it): nowhere to run.
         */
        ThreadDropMessage(evPtr);
        return;
    }

    Tcl_Preserve(interp);
    Tcl_ResetResult(interp);
    if (job != NULL) {
        /*
         * A script that ends the thread must not lose the job, nor leave the
         * callback unanswered.
         */
        Tcl_CreateThreadExitHandler(ThreadFreeProc, job);
        if (cbPtr != NULL) {
            Tcl_CreateThreadExitHandler(ThreadCallbackDied, cbPtr);
        }
        code = job->run(interp, job);
        if (ThreadExitUnwinding()) {
            /*
             * lanyx::exit: as if the thread had exited inside the job. Its
             * exit handlers free the job and answer the callback; its exit
             * clean-up answers the sender.
             */
            Tcl_Release(interp);
            return;
        }
        Tcl_DeleteThreadExitHandler(ThreadFreeProc, job);
        if (cbPtr != NULL) {
            Tcl_DeleteThreadExitHandler(ThreadCallbackDied, cbPtr);
        }
        ThreadFreeProc(job);
    }

    if (reply != NULL) {
        /*
         * The sender may send again at once: the loop's state is settled
         * under the same lock, so that its next message needs no ringing.
         */
        TclMutexGuard lock(&threadMutex);
        LanyxCaptureResult(interp, code, &reply->result);
        ThreadApplyUnwindLocked(recPtr, code);
        ThreadSettleLoopLocked(recPtr, loop);
        reply->replyReady.Notify();
        __atomic_store_n(&reply->answered, 1, __ATOMIC_RELEASE);
        lock.Release();
        Tcl_Release(interp);
        return;
    }
    if (cbPtr != NULL) {
        if (code != TCL_OK) {
            ThreadErrorProc(interp);
        }
        LanyxCaptureResult(interp, code, &cbPtr->result);
        /* Home as an asynchronous job; if home is gone, ThreadSend discards it. */
        (void)ThreadSend(interp, cbPtr->homeThread, &cbPtr->job, NULL, 0);
    } else if (code != TCL_OK) {
        ThreadErrorProc(interp);
    }
    Tcl_Release(interp);

    if (code != TCL_OK || loop != NULL) {
        TclMutexGuard lock(&threadMutex);
        ThreadApplyUnwindLocked(recPtr, code);
        ThreadSettleLoopLocked(recPtr, loop);
    }
}

/* The marker of a message among the inbox items; see ThreadServeMessage. */
int ThreadEventProc(Tcl_Event *ev, int)
{
    ThreadServeMessage(ThreadOwnRecord(), reinterpret_cast<MessageEvent *>(ev), NULL);
    return 1;
}

/*
 * Sets the global errorCode and errorInfo of interp to the texts a failed
 * script left in res, those that are present, as they are, and adds them to
 * options as -errorcode and -errorinfo.
 */
static void ThreadSetErrorVars(Tcl_Interp *interp, const LanyxResult *res, Tcl_Obj *options)
{
    static const char *const names[2] = {"errorCode", "errorInfo"};
    static const char *const keys[2] = {"-errorcode", "-errorinfo"};
    const char *const texts[2] = {res->errorCode, res->errorInfo};
    for (int i = 0; i < 2; i++) {
        if (texts[i] == NULL) {
            continue;
        }
        Tcl_Obj *textObj = Tcl_NewStringObj(texts[i], -1);
        Tcl_IncrRefCount(textObj);
        Tcl_SetVar2Ex(interp, names[i], NULL, textObj, TCL_GLOBAL_ONLY);
        Tcl_ListObjAppendElement(NULL, options, Tcl_NewStringObj(keys[i], -1));
        Tcl_ListObjAppendElement(NULL, options, textObj);
        Tcl_DecrRefCount(textObj);
    }
}

/* Hands the error in interp (its result and return options) to its background error handler. */
static void ThreadRaiseBackground(Tcl_Interp *interp)
{
    Tcl_BackgroundException(interp, TCL_ERROR);
}

/*
 * A callback, back in the thread that issued the send: stores the result in
 * the global variable it names. For a failed script errorCode and errorInfo
 * are set first, so that traces on the variable see them, and a background
 * error is raised after. A variable that cannot be set (its trace fails, it
 * is an array) is a background error too: every error of a callback goes to
 * the interpreter's background error handler. The error code arrives as it
 * was, not wrapped as a synchronous send wraps it. Always TCL_OK.
 */
static int ThreadCallbackSetVar(Tcl_Interp *interp, JobRecord *job)
{
    CallbackRecord *cbPtr = reinterpret_cast<CallbackRecord *>(job);
    LanyxResult *res = &cbPtr->result;
    Tcl_Obj *valueObj = Tcl_NewStringObj(res->text, -1);
    Tcl_IncrRefCount(valueObj);

    if (!Tcl_InterpDeleted(interp)) {
        /* Without -errorcode and -errorinfo the handler sees NONE and the message. */
        Tcl_Obj *options = NULL;
        if (res->code == TCL_ERROR) {
            options = Tcl_NewListObj(0, NULL);
            Tcl_IncrRefCount(options);
            Tcl_ListObjAppendElement(NULL, options, Tcl_NewStringObj("-code", -1));
            Tcl_ListObjAppendElement(NULL, options, Tcl_NewIntObj(TCL_ERROR));
            Tcl_ListObjAppendElement(NULL, options, Tcl_NewStringObj("-level", -1));
            Tcl_ListObjAppendElement(NULL, options, Tcl_NewIntObj(0));
            ThreadSetErrorVars(interp, res, options);
        }
        if (Tcl_SetVar2Ex(interp, static_cast<const char *>(job->payload), NULL, valueObj,
                    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == NULL) {
            /* The failure's own message, in an error state of its own. */
            Tcl_Obj *messageObj = Tcl_GetObjResult(interp);
            Tcl_IncrRefCount(messageObj);
            Tcl_ResetResult(interp);
            Tcl_SetObjResult(interp, messageObj);
            Tcl_DecrRefCount(messageObj);
            ThreadRaiseBackground(interp);
            Tcl_ResetResult(interp);
        }
        if (options != NULL) {
            /* The handler's options carry the target's errorCode and errorInfo. */
            Tcl_SetReturnOptions(interp, options);
            Tcl_SetObjResult(interp, valueObj);
            ThreadRaiseBackground(interp);
            Tcl_DecrRefCount(options);
        }
    }
    LanyxDropResult(res);
    Tcl_DecrRefCount(valueObj);
    return TCL_OK;
}

/* ---- commands ----------------------------------------------------------- */

/*
 * lanyx::send ?-async? ?-head? id script ?varName?
 * Queues script for the thread id (at the head of its queue with -head).
 * Synchronous by default: waits for the answer and returns the script's
 * result and code, or with varName stores the result there and returns the
 * code. With -async returns at once with an empty result; a varName is then
 * set in this interpreter when the answer arrives (vwait for it), which a
 * thread cannot ask of itself. Errors: the usage, the missing thread, a
 * thread in error state, a send that would deadlock, "target thread died".
 * Locks: see ThreadSend: takes threadMutex and sleeps on the reply's
 * condition (a synchronous send), which releases it.
 */
int ThreadSendObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc < 3 || objc > 6) {
        goto usage;
    }
    {
        int flags = SendSync;
        int i = 1;
        for (; i < objc; i++) {
            const char *word = Tcl_GetString(objv[i]);
            if (strcmp(word, "-async") == 0) {
                flags &= ~SendSync;
            } else if (strcmp(word, "-head") == 0) {
                flags |= SendAtHead;
            } else {
                break;
            }
        }
        if (i == objc) {
            goto usage;
        }
        Tcl_ThreadId id;
        if (ThreadGetId(interp, objv[i], &id) != TCL_OK) {
            return TCL_ERROR;
        }
        if (++i == objc) {
            goto usage;
        }
        Tcl_Obj *scriptObj = objv[i++];
        Tcl_Obj *varObj = i < objc ? objv[i] : NULL;

        CallbackRecord *cbPtr = NULL;
        if (varObj != NULL && !(flags & SendSync)) {
            if (id == Tcl_GetCurrentThread()) {
                ThreadErrorNotifySelf(interp);
                return TCL_ERROR;
            }
            cbPtr = ThreadAllocZeroed<CallbackRecord>();
            cbPtr->job.run = ThreadCallbackSetVar;
            cbPtr->job.releasePayload = (Tcl_FreeProc *)ThreadSendFree;
            cbPtr->job.runInterp = interp;
            cbPtr->job.payload = LanyxStrDup(Tcl_GetString(varObj));
            cbPtr->homeThread = Tcl_GetCurrentThread();
            /* Held from birth; ThreadFreeProc releases it in this thread. */
            Tcl_Preserve(interp);
        }
        Tcl_Size length;
        const char *script = Tcl_GetStringFromObj(scriptObj, &length);
        int code = ThreadSend(interp, id, ThreadNewScriptJob(script, length), cbPtr, flags);

        if ((flags & SendSync) && varObj != NULL) {
            if (Tcl_ObjSetVar2(interp, varObj, NULL, Tcl_GetObjResult(interp),
                        TCL_LEAVE_ERR_MSG) == NULL) {
                return TCL_ERROR;
            }
            Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
            return TCL_OK;
        }
        return code;
    }

usage:
    Tcl_WrongNumArgs(interp, 1, objv, "?-async? ?-head? id script ?varName?");
    return TCL_ERROR;
}

/*
 * lanyx::broadcast script
 * Queues script asynchronously, at the head of the queue, for every
 * registered thread but the caller. A thread that refuses it (in error,
 * gone meanwhile) is skipped without an error. Returns an empty result.
 * Locks: takes threadMutex for the snapshot of the registry and again for
 * each send.
 */
int ThreadBroadcastObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "script");
        return TCL_ERROR;
    }
    Tcl_Size length;
    const char *script = Tcl_GetStringFromObj(objv[1], &length);
    Tcl_ThreadId *ids = NULL;
    int count = ThreadList(interp, &ids);
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    for (int i = 0; i < count; i++) {
        if (ids[i] != self) {
            (void)ThreadSend(interp, ids[i], ThreadNewScriptJob(script, length), NULL, SendAtHead);
        }
    }
    if (count > 0) {
        Tcl_Free((char *)ids);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}
