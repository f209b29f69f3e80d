/*
 * init.cpp --
 *
 *	Thread_Init, the thread core's initialiser with the table of the
 *	eighteen thread commands; the set-up of the interpreters of the threads
 *	the package starts (ThreadInitInterp); and ThreadInit, the lazy
 *	registration of a thread that runs its first thread command.
 */

#include "threadInt.h"
#include "subsystems.h"

int threadTclVersion = 0;

/*
 * The package's entry, run by ThreadInitInterp. Handed over by Lanyx_Init,
 * which lies above the subsystems, before it sets any of them up; the same
 * procedure every time, so a plain atomic store.
 */
static Tcl_PackageInitProc *threadPackageInit = NULL;

namespace {

/* Registered in this order in every interpreter that loads the package. */
constexpr LanyxCommandRow threadCommands[] = {
    {"lanyx::create", ThreadCreateObjCmd},
    {"lanyx::send", ThreadSendObjCmd},
    {"lanyx::broadcast", ThreadBroadcastObjCmd},
    {"lanyx::exit", ThreadExitObjCmd},
    {"lanyx::unwind", ThreadUnwindObjCmd},
    {"lanyx::id", ThreadIdObjCmd},
    {"lanyx::names", ThreadNamesObjCmd},
    {"lanyx::exists", ThreadExistsObjCmd},
    {"lanyx::wait", ThreadWaitObjCmd},
    {"lanyx::configure", ThreadConfigureObjCmd},
    {"lanyx::errorproc", ThreadErrorProcObjCmd},
    {"lanyx::preserve", ThreadPreserveObjCmd},
    {"lanyx::release", ThreadReleaseObjCmd},
    {"lanyx::join", ThreadJoinObjCmd},
    {"lanyx::transfer", ThreadTransferObjCmd},
    {"lanyx::detach", ThreadDetachObjCmd},
    {"lanyx::attach", ThreadAttachObjCmd},
    {"lanyx::cancel", ThreadCancelObjCmd},
};

} // namespace

static Tcl_InterpDeleteProc ThreadMainInterpDeleted;

/* Installs the process exit handler of the thread core. */
static LanyxOnce threadExitOnce;

/*
 * Learns the core's version once, refusing a core without threads, and
 * registers the thread commands. Returns TCL_ERROR with a message, except
 * after a failed command registration.
 */
int Thread_Init(Tcl_Interp *interp)
{
    if (__atomic_load_n(&threadTclVersion, __ATOMIC_ACQUIRE) == 0) {
        TclMutexGuard lock(&threadMutex);
        if (!threadMutex.Created()) {
            /* A core without threads: its mutex calls do nothing at all. */
            ThreadErrorUnsupported(interp, "Tcl core wasn't compiled for threading");
            return TCL_ERROR;
        }
        int major, minor;
        Tcl_GetVersion(&major, &minor, NULL, NULL);
        __atomic_store_n(&threadTclVersion, major * 10 + minor, __ATOMIC_RELEASE);
    }
    /* Registered before the other subsystems' exit handlers: it runs after them. */
    LanyxRunOnce(&threadExitOnce, [] { Tcl_CreateExitHandler(ThreadAwaitEndingAtExit, NULL); });
    return LanyxCreateCommands(interp, threadCommands);
}

/* See lanyx.h. */
void ThreadSetPackageInit(Tcl_PackageInitProc *init)
{
    __atomic_store_n(&threadPackageInit, init, __ATOMIC_RELEASE);
}

/* See lanyx.h. */
int ThreadInitInterp(Tcl_Interp *interp)
{
    if (Tcl_Init(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_PackageInitProc *init = __atomic_load_n(&threadPackageInit, __ATOMIC_ACQUIRE);
    if (init == NULL || init(interp) != TCL_OK) {
        if (*Tcl_GetStringResult(interp) == '\0') {
            /* A failed command registration leaves no message of its own. */
            Tcl_SetObjResult(interp, Tcl_NewStringObj("can't load package " LANYX_PACKAGE_NAME, -1));
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * Registers the calling thread the first time it runs a thread command: fills
 * in its record, links it at the head of threadList and installs its exit
 * clean-up. A thread whose main interpreter was deleted registers anew when
 * it runs a thread command again, in another interpreter. A deleted
 * interpreter that something still preserves (an answer on its way to it)
 * runs its deletion callbacks only when let go, maybe long after: so a
 * registration whose interpreter is marked deleted is given up here, and
 * ThreadMainInterpDeleted later finds that it is no longer its own.
 * Messages still queued for an ended registration are answered first.
 * Locks: takes threadMutex; none while the queued messages are dropped.
 */
void ThreadInit(Tcl_Interp *interp)
{
    ThreadRecord *recPtr = ThreadOwnRecord();
    if (recPtr->mainInterp != NULL) {
        if (!Tcl_InterpDeleted(recPtr->mainInterp)) {
            return;
        }
        TclMutexGuard lock(&threadMutex);
        ThreadRetireLocked(recPtr);
    }
    if (recPtr->ownerThread != NULL) {
        /*
         * An earlier registration has ended (here or when its interpreter
         * went). What it still has queued would be lost with the record:
         * it is dropped as for a thread whose interpreter is gone, its
         * senders answered "target thread died", before the record is
         * started afresh.
         */
        ThreadDropQueuedEvents();
    }
    /*
     * Set by the thread's own procedure, which outlives any registration:
     * the interpreter it deletes, and how the thread is counted among the
     * running package threads (a pool worker counts itself out as it leaves).
     */
    Tcl_Interp *exitInterp = recPtr->exitInterp;
    const bool countedWorker = recPtr->countedWorker;
    const bool createdHere = recPtr->createdHere;
    memset(recPtr, 0, sizeof(*recPtr));
    recPtr->exitInterp = exitInterp;
    recPtr->countedWorker = countedWorker;
    recPtr->createdHere = createdHere;
    recPtr->mainInterp = interp;
    {
        TclMutexGuard lock(&threadMutex);
        ThreadLinkLocked(recPtr);
    }
    Tcl_CallWhenDeleted(interp, ThreadMainInterpDeleted, recPtr);
    /* No script copy to free: the thread was not made by lanyx::create. */
    Tcl_CreateThreadExitHandler(ThreadExitProc, NULL);
}

/*
 * The thread's main interpreter is being deleted: messages have nowhere to
 * run any more, so the thread leaves the registry. Should it run a thread
 * command again later, in another interpreter, it registers anew. A
 * registration made since by another interpreter (see ThreadInit) is not
 * this one's to end.
 */
static void ThreadMainInterpDeleted(ClientData clientData, Tcl_Interp *interp)
{
    ThreadRecord *recPtr = static_cast<ThreadRecord *>(clientData);
    if (recPtr->mainInterp != interp) {
        return;
    }
    TclMutexGuard lock(&threadMutex);
    ThreadRetireLocked(recPtr);
    recPtr->mainInterp = NULL;
}
