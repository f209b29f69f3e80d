/*
 * channels.cpp --
 *
 *	Moving open channels between threads: lanyx::transfer hands a channel to
 *	a named thread and waits until it has taken it; lanyx::detach parks a
 *	channel in the process-wide threadTransferList, from which lanyx::attach takes
 *	it into any thread. A cut channel belongs to no thread and no interpreter
 *	and is kept open by one reference registered with no interpreter.
 */

#include <cstring>

#include "threadInt.h"

TransferOutcome *threadTransferList = NULL;

static void TransferLinkLocked(TransferOutcome *outPtr) LANYX_REQUIRES(threadMutex)
{
    LanyxListPush(threadTransferList, outPtr, &TransferOutcome::nextOutcome,
            &TransferOutcome::prevOutcome);
}

static void TransferUnlinkLocked(TransferOutcome *outPtr) LANYX_REQUIRES(threadMutex)
{
    LanyxListRemove(threadTransferList, outPtr, &TransferOutcome::nextOutcome,
            &TransferOutcome::prevOutcome);
}

/* Takes a channel out of the calling thread, leaving it open and cut loose. */
static void ThreadCutChannel(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_ClearChannelHandlers(chan);
    Tcl_DriverWatchProc *watchProc = Tcl_ChannelWatchProc(Tcl_GetChannelType(chan));
    if (watchProc != NULL) {
        watchProc(Tcl_GetChannelInstanceData(chan), 0);
    }
    Tcl_RegisterChannel(NULL, chan);     /* keeps it open through the next step */
    Tcl_UnregisterChannel(interp, chan);
    Tcl_CutChannel(chan);
}

/* Takes a cut channel into the calling thread and interp. */
static void ThreadSpliceChannel(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_SpliceChannel(chan);
    Tcl_RegisterChannel(interp, chan);
    Tcl_UnregisterChannel(NULL, chan);
}

/*
 * The checks shared by transfer and detach: the name must be a channel of
 * this interpreter, registered here and nowhere else. Returns the channel at
 * the top of its stack, or NULL with a message.
 */
static Tcl_Channel ThreadMovableChannel(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(nameObj), NULL);
    if (chan == NULL) {
        return NULL;
    }
    chan = Tcl_GetTopChannel(chan);
    const char *refusal = NULL;
    bool shared = false;
    if (!Tcl_IsChannelRegistered(interp, chan)) {
        refusal = "channel is not registered here";
    } else if (Tcl_IsChannelShared(chan)) {
        refusal = "channel is shared";
        shared = true;
    }
    if (refusal != NULL) {
        ThreadErrorChannelRefused(interp, refusal, shared, Tcl_GetString(nameObj));
        return NULL;
    }
    return chan;
}

static constexpr TransferRefusal refusedNoInterp = {"target interp missing", "NOINTERP"};
static constexpr TransferRefusal refusedExists = {"channel already exists in target", "EXISTS"};
static constexpr TransferRefusal refusedDied = {"target thread died", "DIED"};

/*
 * In the receiving thread: takes the channel into the main interpreter, or
 * refuses it, and tells the transferring thread which.
 */
int ThreadTransferEventProc(Tcl_Event *ev, int)
{
    ChannelEvent *evPtr = reinterpret_cast<ChannelEvent *>(ev);
    Tcl_Interp *interp = ThreadOwnRecord()->mainInterp;
    const TransferRefusal *refusal = NULL;
    if (interp == NULL) {
        refusal = &refusedNoInterp;
    } else if (Tcl_IsChannelExisting(Tcl_GetChannelName(evPtr->channel))) {
        refusal = &refusedExists;
    } else {
        ThreadSpliceChannel(interp, evPtr->channel);
    }

    TclMutexGuard lock(&threadMutex);
    TransferOutcome *outPtr = evPtr->outcome;
    outPtr->status = refusal != NULL ? 1 : 0;
    outPtr->refusal = refusal;
    outPtr->outcomeReady.Notify();
    return 1;
}

/* Caller holds threadMutex. Fails every transfer still pending to target. */
void ThreadAnswerTransfersLocked(Tcl_ThreadId target)
{
    for (TransferOutcome *outPtr = threadTransferList; outPtr != NULL; outPtr = outPtr->nextOutcome) {
        if (outPtr->toThread == target && outPtr->status < 0) {
            outPtr->refusal = &refusedDied;
            outPtr->status = 1;
            outPtr->outcomeReady.Notify();
        }
    }
}

/*
 * lanyx::transfer id channel
 * Moves a channel of the calling interpreter to the main interpreter of
 * thread id and waits until that thread has taken it in. A transfer to the
 * calling thread itself does nothing. Errors: the usage, a channel that
 * cannot move (unknown, not registered here, shared), the missing thread, a transfer
 * that would deadlock, and a refusal or the receiver's end, after which the
 * channel is back in the calling interpreter.
 * Locks: takes threadMutex, cuts the channel loose under it, and sleeps on
 * the transfer's condition, which releases it.
 */
int ThreadTransferObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "id channel");
        return TCL_ERROR;
    }
    Tcl_ThreadId id;
    if (ThreadGetId(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Channel chan = ThreadMovableChannel(interp, objv[2]);
    if (chan == NULL) {
        return TCL_ERROR;
    }
    if (id == Tcl_GetCurrentThread()) {
        return TCL_OK;
    }

    TransferOutcome *outPtr;
    {
        TclMutexGuard lock(&threadMutex);
        ThreadRecord *recPtr = ThreadFindLocked(id);
        if (recPtr == NULL) {
            ThreadErrorNoSuchThread(interp, id);
            return TCL_ERROR;
        }
        /* A receiver that waits for us could never take it: refuse before the cut. */
        if (ThreadWaitWouldDeadlockLocked(interp, id, "transfer")) {
            return TCL_ERROR;
        }
        ThreadCutChannel(interp, chan);
        outPtr = ThreadAllocZeroed<TransferOutcome>();
        outPtr->status = -1;
        outPtr->fromThread = Tcl_GetCurrentThread();
        outPtr->toThread = id;
        ChannelEvent *evPtr = reinterpret_cast<ChannelEvent *>(Tcl_Alloc(sizeof(ChannelEvent)));
        evPtr->event.proc = ThreadTransferEventProc;
        evPtr->event.nextPtr = NULL;
        evPtr->channel = chan;
        evPtr->outcome = outPtr;
        outPtr->event = evPtr;
        TransferLinkLocked(outPtr);

        /* Behind the messages sent before it; freed once served or dropped. */
        ThreadPostLocked(recPtr, id, &evPtr->event, false);
        while (outPtr->status < 0) {
            outPtr->outcomeReady.Wait(&threadMutex, NULL);
        }
        TransferUnlinkLocked(outPtr);
        outPtr->event = NULL;
    }
    LxFinalizeUnreachable(&outPtr->outcomeReady);

    int code = TCL_OK;
    if (outPtr->status != 0) {
        /* Refused, or the receiver ended: the channel comes back here. */
        ThreadSpliceChannel(interp, chan);
        ThreadErrorTransferFailed(interp, outPtr->refusal, Tcl_GetString(objv[2]));
        code = TCL_ERROR;
    }
    LanyxFree((char *)outPtr);
    return code;
}

/*
 * lanyx::detach channel
 * Takes a channel out of the calling interpreter and keeps it, unowned,
 * until a lanyx::attach in any thread takes it in. Returns an empty
 * result. Errors: the usage, a channel that cannot move.
 * Locks: takes threadMutex to file the channel in threadTransferList.
 */
int ThreadDetachObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel");
        return TCL_ERROR;
    }
    Tcl_Channel chan = ThreadMovableChannel(interp, objv[1]);
    if (chan == NULL) {
        return TCL_ERROR;
    }
    ThreadCutChannel(interp, chan);

    /* The holder is never queued; attach frees it with the outcome. */
    TransferOutcome *outPtr = ThreadAllocZeroed<TransferOutcome>();
    outPtr->status = -1;
    ChannelEvent *holder = reinterpret_cast<ChannelEvent *>(Tcl_Alloc(sizeof(ChannelEvent)));
    memset(holder, 0, sizeof(*holder));
    holder->channel = chan;
    holder->outcome = outPtr;
    outPtr->event = holder;
    TclMutexGuard lock(&threadMutex);
    TransferLinkLocked(outPtr);
    return TCL_OK;
}

/*
 * lanyx::attach channel
 * Takes a detached channel into the calling interpreter. A channel of that
 * name that the calling interpreter already has is left alone. Errors: the
 * usage, a name that no detach filed (or, found detached, one that this
 * thread has meanwhile: ThreadErrorChannelExists).
 * Locks: takes threadMutex for the look-up; the channel joins the
 * interpreter after it is released.
 */
int ThreadAttachObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channel");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    if (Tcl_IsChannelExisting(name)) {
        return TCL_OK;
    }

    Tcl_Channel chan = NULL;
    {
        TclMutexGuard lock(&threadMutex);
        for (TransferOutcome *outPtr = threadTransferList; outPtr != NULL;
                outPtr = outPtr->nextOutcome) {
            /* Transfers in flight are skipped unseen: their events may be gone. */
            if (outPtr->toThread != NULL
                    || strcmp(Tcl_GetChannelName(outPtr->event->channel), name) != 0) {
                continue;
            }
            if (Tcl_IsChannelExisting(name)) {
                ThreadErrorChannelExists(interp, name);
                return TCL_ERROR;
            }
            chan = outPtr->event->channel;
            TransferUnlinkLocked(outPtr);
            Tcl_Free((char *)outPtr->event);
            LanyxFree((char *)outPtr);
            break;
        }
    }
    if (chan == NULL) {
        ThreadErrorNotDetached(interp, name);
        return TCL_ERROR;
    }
    ThreadSpliceChannel(interp, chan);
    return TCL_OK;
}
