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
    /*
     * Messages queued for the thread (counted by their senders under
     * threadMutex, just before they queue one) and messages it has taken up
     * (counted by itself). While the two are equal the wait loop may spin
     * for the next one. Hints only: messagesQueued is read without the lock.
     */
    char padBefore[64];           /* messagesQueued on a cache line of its own: senders write it */
    unsigned messagesQueued;
    char padAfter[64];
    unsigned messagesServed;      /* the thread's own */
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
    Tcl_Condition replyReady;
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
    Tcl_Event event;                /* proc is ThreadEventProc */
    JobRecord *job;
    CallbackRecord *callback;
    ReplyRecord *reply;
    bool counted;                   /* in the target's queuedCount until taken */
};

enum : int { SendSync = 2, SendAtHead = 4 };

int ThreadSend(Tcl_Interp *interp, Tcl_ThreadId id, JobRecord *job,
        CallbackRecord *callback, int flags);
int ThreadEventProc(Tcl_Event *evPtr, int mask);
/* Caller holds threadMutex: a message for recPtr is about to be queued. */
inline void ThreadCountMessageLocked(ThreadRecord *recPtr)
{
    __atomic_add_fetch(&recPtr->messagesQueued, 1, __ATOMIC_RELEASE);
}
int ThreadSendEval(Tcl_Interp *interp, JobRecord *job);
void ThreadSendFree(char *payload);
/* Caller holds threadMutex. */
void ThreadWakeReleased(Tcl_ThreadId id, int wait) LANYX_REQUIRES(threadMutex);
void ThreadAnswerPendingLocked(Tcl_ThreadId target, const char *text) LANYX_REQUIRES(threadMutex);
/*
 * Caller holds threadMutex. Before the calling thread blocks on target (a
 * synchronous send, a transfer): would that close a cycle of threads that
 * each wait for the next one? Then leaves "<what> would deadlock: A waits
 * for B waits for A" and the error code LANYX DEADLOCK {A B A} in interp.
 */
bool ThreadWaitWouldDeadlockLocked(Tcl_Interp *interp, Tcl_ThreadId target, const char *what) LANYX_REQUIRES(threadMutex);
/* Answers and frees a message that will never run. Caller holds no lock. */
void ThreadDropMessage(MessageEvent *evPtr);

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
    Tcl_Condition outcomeReady;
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
