/*
 * threadInt.h --
 *
 *	Records and functions shared by the files of the thread core: the
 *	per-thread record and its registry, the message and reply records, the
 *	channel transfer records, and the command handlers of the table in
 *	init.cpp. Nothing outside src/core includes this header.
 */

#ifndef LANYX_THREADINT_H
#define LANYX_THREADINT_H

#include <cstring>

#include "lanyx.h"
#include "spin.h"

/* ---- thread records and the registry (registry.cpp) ------------------- */

enum : int {
    stopRequested = 1,      /* the wait loop is to end */
    inErrorState = 2,       /* the thread refuses new messages */
    unwindOnError = 4,      /* a failing message sets inErrorState (and maybe stopRequested) */
};

/*
 * threadMutex guards threadList and the fields other threads use, the reply
 * and transfer lists and the error procedure registration. Never finalized.
 */
extern LxMutex threadMutex;

/*
 * One per thread, as Tcl's thread-specific data of that thread
 * (ThreadOwnRecord): Tcl allocates it zero-filled and frees it when the
 * thread ends; the package never frees it.
 */
struct ThreadRecord {
    Tcl_ThreadId ownerThread;
    Tcl_Interp *mainInterp;
    /* signalled when a counted message is taken */
    LxCondition progressCond LANYX_GUARDED_BY(threadMutex);
    int stateBits;
    int preserveCount;
    /*
     * Flow control: messages queued while eventMark was above 0 and not taken
     * yet. Only a mark above 0 sets a limit; 0 or below means none.
     */
    int queuedCount;
    int eventMark;
    ThreadRecord *nextRecord;
    ThreadRecord *prevRecord;
    /*
     * Senders held back by flow control that sleep on progressCond. The
     * thread does not finalize progressCond, nor let Tcl free this record,
     * while any is left (see ThreadRetire).
     */
    int flowWaiters;
    bool createdHere;             /* made by lanyx::create: counted in threadsRunning */
    bool countedEnding;           /* released by another thread: counted ending from then on */
    /*
     * The thread's inbox (see messaging.cpp): the package's events for it
     * (messages, channel transfers), oldest first, linked through their
     * nextPtr, and served one per drain event from its Tcl event queue.
     * drainPending: a drain event is in the Tcl queue and has not started.
     * watching: the wait loop is between two events and looks at the inbox
     * before it blocks, so that a sender need not ring.
     */
    Tcl_Event *inboxHead LANYX_GUARDED_BY(threadMutex);
    Tcl_Event *inboxTail LANYX_GUARDED_BY(threadMutex);
    bool drainPending LANYX_GUARDED_BY(threadMutex);
    bool watching LANYX_GUARDED_BY(threadMutex);
    /*
     * Events put into the inbox so far (counted by their senders under
     * threadMutex). A wait loop that watches spins until it changes. A hint
     * only, read without the lock.
     */
    char padBefore[64];           /* messagesQueued on a cache line of its own: senders write it */
    unsigned messagesQueued;
    char padAfter[64];
    LanyxSpinGate messageGate;    /* the wait loop waiting for a message */
    LanyxSpinGate replyGate;      /* a synchronous send or waited release waiting for its answer */
    bool countedWorker;           /* a pool worker counted in workersRunning */
    bool exitUnwinding;           /* lanyx::exit is unwinding the scripts; owner only, no lock */
    /*
     * The interpreter that the thread's own procedure deletes before the
     * thread ends (ThreadSetExitInterp), or NULL: lanyx::exit in it or a
     * child of it unwinds. Owner only, no lock; kept by a new registration.
     */
    Tcl_Interp *exitInterp;
};

extern int threadsRunning;

/* Longest "tid%p" text plus room to spare. */
enum { THREAD_HANDLE_SIZE = 64 };

ThreadRecord *ThreadOwnRecord();
void ThreadInit(Tcl_Interp *interp);
void ThreadFormatHandle(Tcl_ThreadId id, char *buf);
Tcl_Obj *ThreadHandleObj(Tcl_ThreadId id);
int ThreadGetId(Tcl_Interp *interp, Tcl_Obj *handleObj, Tcl_ThreadId *idPtr);
/* The missing-thread message and its code (errorcodes.cpp). */
void ThreadErrorNoSuchThread(Tcl_Interp *interp, Tcl_ThreadId id);
int ThreadList(Tcl_Interp *interp, Tcl_ThreadId **thrIdArray);
void ThreadListRemove(ThreadRecord *recPtr);
/* Caller holds threadMutex. */
void ThreadLinkLocked(ThreadRecord *recPtr) LANYX_REQUIRES(threadMutex);
void ThreadUnlinkLocked(ThreadRecord *recPtr) LANYX_REQUIRES(threadMutex);
void ThreadRetireLocked(ThreadRecord *recPtr) LANYX_REQUIRES(threadMutex);
ThreadRecord *ThreadFindLocked(Tcl_ThreadId id) LANYX_REQUIRES(threadMutex);

/* ---- messages (messaging.cpp) ----------------------------------------- */

struct JobRecord;
typedef int (JobRunProc)(Tcl_Interp *interp, JobRecord *job);

/*
 * From the package allocator (ThreadAllocZeroed); ThreadFreeProc frees it,
 * with its payload, in the thread that ran or dropped it.
 */
struct JobRecord {
    JobRunProc *run;
    ClientData payload;             /* owned; freed by releasePayload */
    Tcl_FreeProc *releasePayload;
    Tcl_Interp *runInterp;          /* NULL: the receiving thread's mainInterp */
};

/*
 * A synchronous sender's wait for the answer: the sending thread's own
 * record (in its thread-specific data), or for a send nested in another
 * one's wait a record from the package allocator, which the sender frees
 * with LanyxFree once answered (ThreadDoneReply).
 */
struct ReplyRecord {
    LxCondition replyReady LANYX_GUARDED_BY(threadMutex);
    LanyxResult result;             /* the answer; its text is NULL while pending */
    Tcl_ThreadId waitingThread;
    Tcl_ThreadId targetThread;
    int answered;                   /* set last, atomically, by the answer: a spinning waiter's hint */
    ReplyRecord *nextReply;
    ReplyRecord *prevReply;
};

/* From the package allocator; freed at home, as the job it travels as. */
struct CallbackRecord {
    JobRecord job;                  /* first, so that the callback can travel as a job */
    Tcl_ThreadId homeThread;
    LanyxResult result;             /* the script's outcome, on its way home */
};

struct MessageEvent {
    Tcl_Event event;                /* proc is ThreadEventProc; nextPtr links the inbox */
    JobRecord *job;
    CallbackRecord *callback;
    ReplyRecord *reply;
    bool counted;                   /* in the target's queuedCount until taken */
};

enum : int { SendSync = 2, SendAtHead = 4 };

int ThreadSend(Tcl_Interp *interp, Tcl_ThreadId id, JobRecord *job,
        CallbackRecord *callback, int flags);
int ThreadEventProc(Tcl_Event *evPtr, int mask);
/*
 * Caller holds threadMutex. Puts a package event (a MessageEvent or a
 * ChannelEvent, allocated with Tcl_Alloc) into the inbox of recPtr, the
 * record of thread id, registered or just unlinked, at its head or its
 * tail, and rings the thread through Tcl unless it will look anyway.
 */
void ThreadPostLocked(ThreadRecord *recPtr, Tcl_ThreadId id, Tcl_Event *ev, bool atHead)
        LANYX_REQUIRES(threadMutex);
/*
 * Caller holds threadMutex; recPtr is the calling thread's record. Takes
 * the oldest item out of the inbox, or returns NULL. A drain event is
 * queued for the items left, so that an event loop in the item's script
 * serves them, and the thread stops watching.
 */
Tcl_Event *ThreadTakeInboxLocked(ThreadRecord *recPtr) LANYX_REQUIRES(threadMutex);
/*
 * What the wait loop learns under the lock that ends its service of an
 * inbox item, so that its next pass need not take the lock before it
 * watches: the stop flag, whether the inbox was empty then (quiet) and
 * messagesQueued then (seen).
 */
struct ThreadLoopState {
    bool stop;
    bool quiet;
    unsigned seen;
    long long directSinceNs;    /* serving inbox items, without Tcl's events, since then; 0: not */
};
/*
 * Serves and frees an item taken out of the calling thread's inbox. loop:
 * the caller is the wait loop, which looks at the inbox again before it
 * runs anything else or blocks: the thread watches its inbox once the item
 * is done, and loop is filled in. NULL for any other caller. Caller holds
 * no lock.
 */
void ThreadServeInboxItem(ThreadRecord *recPtr, Tcl_Event *item, ThreadLoopState *loop);
/*
 * Drops the package's events still queued for the calling thread, in its
 * inbox and its Tcl queue: answers their waiting senders, frees their
 * jobs, sends callbacks home with "target thread died". Caller holds no
 * lock and the thread is unregistered.
 */
void ThreadDropQueuedEvents();
int ThreadSendEval(Tcl_Interp *interp, JobRecord *job);
void ThreadSendFree(char *payload);
/* Caller holds threadMutex and has just unlinked recPtr, the record of id. */
void ThreadWakeReleased(ThreadRecord *recPtr, Tcl_ThreadId id, int wait) LANYX_REQUIRES(threadMutex);
void ThreadAnswerPendingLocked(Tcl_ThreadId target, const char *text) LANYX_REQUIRES(threadMutex);
/*
 * Caller holds threadMutex. Before the calling thread blocks on target (a
 * synchronous send, a transfer): would that close a cycle of threads that
 * each wait for the next one? Then leaves "<what> would deadlock: A waits
 * for B waits for A" and the error code LANYX DEADLOCK {A B A} in interp.
 */
bool ThreadWaitWouldDeadlockLocked(Tcl_Interp *interp, Tcl_ThreadId target, const char *what) LANYX_REQUIRES(threadMutex);

/* ---- channels (channels.cpp) ------------------------------------------ */

struct ChannelEvent;

/* Why a receiver did not take a channel: the message and its error-code word. */
struct TransferRefusal {
    const char *text;
    const char *detail;
};

/*
 * From the package allocator (ThreadAllocZeroed); freed with LanyxFree by
 * the transfer that waits on it, or by the attach that takes a detached
 * channel.
 */
struct TransferOutcome {
    LxCondition outcomeReady LANYX_GUARDED_BY(threadMutex);
    int status;                     /* -1 pending, 0 done, 1 failed */
    const TransferRefusal *refusal; /* static; set when failed */
    Tcl_ThreadId fromThread;
    Tcl_ThreadId toThread;
    ChannelEvent *event;
    TransferOutcome *nextOutcome;
    TransferOutcome *prevOutcome;
};

/*
 * Tcl_Alloc'ed, as Tcl frees the queued events it has served; a detached
 * channel's holder, never queued, is freed with Tcl_Free by the attach that
 * takes it.
 */
struct ChannelEvent {
    Tcl_Event event;                /* proc is ThreadTransferEventProc; NULL in a detached holder */
    Tcl_Channel channel;
    TransferOutcome *outcome;
};

extern TransferOutcome *threadTransferList;

int ThreadTransferEventProc(Tcl_Event *evPtr, int mask);
/* Caller holds threadMutex. Fails every transfer still pending to target: it has died. */
void ThreadAnswerTransfersLocked(Tcl_ThreadId target) LANYX_REQUIRES(threadMutex);

/* ---- lifetime (lifetime.cpp) ------------------------------------------ */

void ThreadExitProc(ClientData clientData);
/* The exit state of a thread ended by lanyx::exit. */
enum : int { THREAD_EXIT_STATE = 666 };
/* ThreadExitUnwinding and ThreadSetExitInterp: lanyx.h. */

/* ---- error messages and their codes (errorcodes.cpp) ------------------ */

/*
 * Each leaves its message in interp (as the command sets or appends it) and
 * the error code LANYX THREAD|CHANNEL detail subject; ThreadErrorNoSuchThread,
 * above, is one of them. Take no lock.
 */
void ThreadErrorBadHandle(Tcl_Interp *interp, const char *text);
void ThreadErrorInError(Tcl_Interp *interp, Tcl_ThreadId id);
void ThreadErrorDied(Tcl_Interp *interp, Tcl_ThreadId id);
char *ThreadDiedErrorCodeText(Tcl_ThreadId id);
void ThreadErrorNotifySelf(Tcl_Interp *interp);
void ThreadErrorCreate(Tcl_Interp *interp);
/* The new thread's interpreter could not be set up: reason is why (ThreadInitInterp). */
void ThreadErrorStart(Tcl_Interp *interp, const char *reason);
void ThreadErrorJoin(Tcl_Interp *interp, Tcl_ThreadId id);
void ThreadErrorBadOption(Tcl_Interp *interp, const char *name);
void ThreadErrorUnsupported(Tcl_Interp *interp, const char *message);
void ThreadErrorChannelRefused(Tcl_Interp *interp, const char *refusal, bool shared,
        const char *name);
void ThreadErrorTransferFailed(Tcl_Interp *interp, const TransferRefusal *refusal,
        const char *name);
void ThreadErrorChannelExists(Tcl_Interp *interp, const char *name);
void ThreadErrorNotDetached(Tcl_Interp *interp, const char *name);
/* A new reference to interp's current error code (NONE if it has none). */
Tcl_Obj *ThreadErrorCodeObj(Tcl_Interp *interp);

/* ---- command handlers ------------------------------------------------- */

Tcl_ObjCmdProc ThreadCreateObjCmd, ThreadSendObjCmd, ThreadBroadcastObjCmd,
        ThreadExitObjCmd, ThreadUnwindObjCmd, ThreadIdObjCmd, ThreadNamesObjCmd,
        ThreadExistsObjCmd, ThreadWaitObjCmd, ThreadConfigureObjCmd,
        ThreadErrorProcObjCmd, ThreadPreserveObjCmd, ThreadReleaseObjCmd,
        ThreadJoinObjCmd, ThreadTransferObjCmd, ThreadDetachObjCmd,
        ThreadAttachObjCmd, ThreadCancelObjCmd;

/* Allocation helpers for records that cross threads. The package frees
 * these records itself, with LanyxFree. */
template <typename T> T *ThreadAllocZeroed() {
    T *p = reinterpret_cast<T *>(LanyxAlloc(sizeof(T)));
    memset(p, 0, sizeof(T));
    return p;
}

#endif /* LANYX_THREADINT_H */
