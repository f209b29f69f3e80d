/*
 * commands.cpp --
 *
 *	lanyx::mutex, lanyx::rwmutex, lanyx::cond and lanyx::eval: the mutexes
 *	and condition variables of the registry, by handle, for scripts in any
 *	thread. Every blocking subcommand holds up the calling thread without
 *	serving its events, and holds a reference to each item it uses for as
 *	long as it blocks, so that no destroy frees the item under it.
 */

#include <cstring>

#include "sync/syncInt.h"

namespace {

/* The mutex that lanyx::eval takes when no -lock mutex is named. */
Sp_RecursiveMutex evalMutex = NULL;


/* ---- messages ---------------------------------------------------------- */

/*
 * Every error the synchronisation commands raise themselves, with its
 * message and its error code LANYX MUTEX|COND detail handle (doc/lanyx.n).
 */
enum SpFault {
    SP_NO_MUTEX, SP_NO_COND, SP_MUTEX_IN_USE, SP_COND_IN_USE,
    SP_NOT_PLAIN, SP_EVAL_NOT_PLAIN, SP_NOT_READWRITE,
    SP_LOCKED_TWICE, SP_RLOCK_WRITE_LOCKED, SP_WLOCK_TWICE, SP_NOT_LOCKED,
    SP_WAIT_NOT_LOCKED,
};

const struct {
    const char *message;
    bool quotesHandle;      /* the message ends in the handle, in double quotes */
    const char *cls;
    const char *detail;
} spFaults[] = {
    /* SP_NO_MUTEX */ {"no such mutex ", true, "MUTEX", "NOTFOUND"},
    /* SP_NO_COND */ {"no such condition variable ", true, "COND", "NOTFOUND"},
    /* SP_MUTEX_IN_USE */ {"mutex is in use", false, "MUTEX", "INUSE"},
    /* SP_COND_IN_USE */ {"condition variable is in use", false, "COND", "INUSE"},
    /* SP_NOT_PLAIN */
    {"wrong mutex type, must be either exclusive or recursive", false, "MUTEX", "WRONGTYPE"},
    /* SP_EVAL_NOT_PLAIN */
    {"wrong mutex type, must be exclusive or recursive", false, "MUTEX", "WRONGTYPE"},
    /* SP_NOT_READWRITE */ {"wrong mutex type, must be readwrite", false, "MUTEX", "WRONGTYPE"},
    /* SP_LOCKED_TWICE */
    {"locking the same exclusive mutex twice from the same thread", false, "MUTEX", "LOCKED"},
    /* SP_RLOCK_WRITE_LOCKED */
    {"read-locking already write-locked mutex from the same thread", false, "MUTEX", "LOCKED"},
    /* SP_WLOCK_TWICE */
    {"write-locking the same read-write mutex twice from the same thread", false, "MUTEX",
            "LOCKED"},
    /* SP_NOT_LOCKED */ {"mutex is not locked", false, "MUTEX", "NOTLOCKED"},
    /* SP_WAIT_NOT_LOCKED */ {"mutex not locked or wrong type", false, "COND", "NOTLOCKED"},
};

/* Leaves the fault's message and error code, about the item handleObj names. */
void SpError(Tcl_Interp *interp, SpFault fault, Tcl_Obj *handleObj)
{
    const char *handle = Tcl_GetString(handleObj);
    Tcl_ResetResult(interp);
    if (spFaults[fault].quotesHandle) {
        Tcl_AppendResult(interp, spFaults[fault].message, "\"", handle, "\"", (char *)NULL);
    } else {
        Tcl_AppendResult(interp, spFaults[fault].message, (char *)NULL);
    }
    Tcl_SetErrorCode(interp, "LANYX", spFaults[fault].cls, spFaults[fault].detail, handle,
            (char *)NULL);
}

/* ---- items ------------------------------------------------------------- */

/* A reference to the mutex named by a handle, for one scope (see SpItemRef). */
struct SpMutexRef : SpItemRef {
    explicit SpMutexRef(Tcl_Obj *handleObj) : SpItemRef(SP_MUTEX_REGISTRY, handleObj) {}
    MutexItem *Mutex() const { return reinterpret_cast<MutexItem *>(item); }
};

/* A reference to the condition variable named by a handle, for one scope. */
struct SpCondRef : SpItemRef {
    explicit SpCondRef(Tcl_Obj *handleObj) : SpItemRef(SP_COND_REGISTRY, handleObj) {}
    CondItem *Cond() const { return reinterpret_cast<CondItem *>(item); }
};

/*
 * Registers item (LanyxAlloc'ed, zero-filled, kind fields set) under a new
 * handle for kind and leaves the handle as the result. From here on the
 * registry owns the item; the destroy that removes it frees it.
 */
int SpRegister(Tcl_Interp *interp, char kind, SyncItem *item, int selector)
{
    Tcl_Obj *nameObj = SpNewHandleName(kind);
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(nameObj, &len);
    SpAddItem(selector, name, len, item);
    Tcl_SetObjResult(interp, nameObj);
    return TCL_OK;
}

int SpCreateMutex(Tcl_Interp *interp, char kind)
{
    MutexItem *mutex = reinterpret_cast<MutexItem *>(LanyxAlloc(sizeof(MutexItem)));
    memset(mutex, 0, sizeof(MutexItem));
    mutex->kind = kind;
    return SpRegister(interp, kind, &mutex->item, SP_MUTEX_REGISTRY);
}

/* destroy of lanyx::mutex and lanyx::rwmutex alike: any kind of mutex. */
int SpDestroyMutex(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(handleObj, &len);
    switch (SpRemoveMutex(name, len)) {
    case -1:
        SpError(interp, SP_NO_MUTEX, handleObj);
        return TCL_ERROR;
    case 0:
        SpError(interp, SP_MUTEX_IN_USE, handleObj);
        return TCL_ERROR;
    default:
        return TCL_OK;
    }
}

/*
 * Runs one lock or unlock operation on the mutex named by handleObj, whose
 * kind must pass accepts (else wrongType is the error). The reference is held
 * while the operation blocks and given back on every path. refusal is the
 * error for an operation that answers 0.
 */
int SpMutexOperation(Tcl_Interp *interp, Tcl_Obj *handleObj, bool (*accepts)(char kind),
        SpFault wrongType, int (*operation)(MutexItem *), SpFault refusal)
{
    SpMutexRef ref(handleObj);
    MutexItem *mutex = ref.Mutex();
    if (mutex == NULL) {
        SpError(interp, SP_NO_MUTEX, handleObj);
        return TCL_ERROR;
    }
    if (!accepts(mutex->kind)) {
        SpError(interp, wrongType, handleObj);
        return TCL_ERROR;
    }
    int done = operation(mutex);
    ref.Release();
    if (!done) {
        SpError(interp, refusal, handleObj);
        return TCL_ERROR;
    }
    return TCL_OK;
}

bool SpIsPlainKind(char kind)
{
    return kind == 'm' || kind == 'r';
}

bool SpIsReadWriteKind(char kind)
{
    return kind == 'w';
}

int SpRLock(MutexItem *mutex)
{
    return Sp_ReadWriteMutexRLock(&mutex->primitive.readWrite);
}

int SpWLock(MutexItem *mutex)
{
    return Sp_ReadWriteMutexWLock(&mutex->primitive.readWrite);
}

int SpRwUnlock(MutexItem *mutex)
{
    return Sp_ReadWriteMutexUnlock(&mutex->primitive.readWrite);
}

/* ---- condition variables ---------------------------------------------- */

int SpCondIsBusy(SyncItem *item) LANYX_REQUIRES(item->bucket->lock)
{
    CondItem *cond = reinterpret_cast<CondItem *>(item);
    cond->item.bucket->lock.AssertHeld();
    return cond->numWaiters > 0;
}

/*
 * Sleeps on cond until a notify that came after the caller took gen, or
 * until the deadline (in microseconds; 0 is none) has passed.
 * Locks: the caller holds cond->condLock, which the waits release.
 */
void SpCondSleep(CondItem *cond, unsigned long gen, Tcl_WideInt deadline)
        LANYX_REQUIRES(cond->condLock)
{
    while (cond->generation == gen) {
        if (deadline == 0) {
            SpWait(&cond->condLock, cond->condition, NULL);
            continue;
        }
        Tcl_WideInt left = deadline - LanyxNowMicros();
        if (left <= 0) {
            break;
        }
        Tcl_Time limit = LanyxTimeOfMicros(left);
        SpWait(&cond->condLock, cond->condition, &limit);
    }
}

/*
 * lanyx::cond wait condHandle mutexHandle ?timeout?
 *
 * Releases the exclusive mutex, which the calling thread must hold, sleeps
 * until a notify or until timeout milliseconds (when above 0) have passed,
 * and returns once it holds the mutex again. The release and the start of
 * the sleep are one step as seen by a notifier that takes the mutex first.
 * Locks: condLock, and the mutex record's guard under it; then the mutex
 * itself, with condLock released.
 */
int SpCondWait(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SpCondRef condRef(objv[2]);
    CondItem *cond = condRef.Cond();
    if (cond == NULL) {
        SpError(interp, SP_NO_COND, objv[2]);
        return TCL_ERROR;
    }
    if (objc != 4 && objc != 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "condHandle mutexHandle ?timeout?");
        return TCL_ERROR;
    }
    int timeout = 0;
    if (objc == 5 && Tcl_GetIntFromObj(interp, objv[4], &timeout) != TCL_OK) {
        return TCL_ERROR;
    }
    SpMutexRef mutexRef(objv[3]);
    MutexItem *mutex = mutexRef.Mutex();
    if (mutex == NULL) {
        SpError(interp, SP_NO_MUTEX, objv[3]);
        return TCL_ERROR;
    }

    Tcl_ThreadId self = Tcl_GetCurrentThread();
    int released = 0;
    if (mutex->kind == 'm' && SpAnyMutexIsLocked(SpMutexItemRecord(mutex), self)) {
        Tcl_WideInt deadline = timeout > 0
                ? LanyxNowMicros() + static_cast<Tcl_WideInt>(timeout) * LANYX_MICROS_PER_MILLI : 0;
        /* Counted before the mutex is let go, so destroys refuse from here. */
        SpBusyScope mutexBusy(&mutex->item, &mutex->busy);
        SpBusyScope condBusy(&cond->item, &cond->numWaiters);
        {
            TclMutexGuard lock(&cond->condLock);
            /* Tested again: any thread may have unlocked it meanwhile. */
            released = SpExclusiveMutexReleaseHeld(&mutex->primitive.exclusive, self);
            if (released) {
                SpCondSleep(cond, cond->generation, deadline);
            }
        }
        if (released) {
            /* Cannot be refused: this thread no longer holds it. */
            Sp_ExclusiveMutexLock(&mutex->primitive.exclusive);
        }
    }
    mutexRef.Release();
    condRef.Release();
    if (!released) {
        SpError(interp, SP_WAIT_NOT_LOCKED, objv[3]);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* Wakes every thread waiting on the condition now; remembers nothing. */
int SpCondNotify(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    SpCondRef ref(handleObj);
    CondItem *cond = ref.Cond();
    if (cond == NULL) {
        SpError(interp, SP_NO_COND, handleObj);
        return TCL_ERROR;
    }
    TclMutexGuard lock(&cond->condLock);
    cond->generation++;
    if (cond->condition.Made()) {
        cond->condition.Notify();
    }
    return TCL_OK;
}

int SpCondDestroy(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(handleObj, &len);
    SyncItem *item = NULL;
    switch (SpRemoveIdleItem(SP_COND_REGISTRY, name, len, SpCondIsBusy, &item)) {
    case SP_REMOVE_NONE:
        SpError(interp, SP_NO_COND, handleObj);
        return TCL_ERROR;
    case SP_REMOVE_BUSY:
        SpError(interp, SP_COND_IN_USE, handleObj);
        return TCL_ERROR;
    case SP_REMOVE_DONE:
        break;
    }
    CondItem *cond = reinterpret_cast<CondItem *>(item);
    SpUnlinkWakeable(&cond->wake);
    /* Without condLock: no other thread can reach the item now. */
    LxCondition *condition = &cond->condition;
    if (condition->Made()) {
        LxFinalizeUnreachable(condition);
    }
    cond->condLock.Finalize();
    LanyxFree(reinterpret_cast<char *>(cond));
    return TCL_OK;
}

} // namespace

/*
 * lanyx::mutex create ?-recursive? | destroy|lock|unlock mutexHandle
 */
int SpMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "lock", "unlock", NULL};
    enum { M_CREATE, M_DESTROY, M_LOCK, M_UNLOCK };

    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
        return TCL_ERROR;
    }
    int opt;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], options, sizeof(char *), "option", 0,
                &opt) != TCL_OK) {
        return TCL_ERROR;
    }
    if (opt == M_CREATE) {
        if (objc == 2) {
            return SpCreateMutex(interp, 'm');
        }
        if (objc == 3 && strcmp(Tcl_GetString(objv[2]), "-recursive") == 0) {
            return SpCreateMutex(interp, 'r');
        }
        Tcl_WrongNumArgs(interp, 2, objv, "?-recursive?");
        return TCL_ERROR;
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "mutexHandle");
        return TCL_ERROR;
    }
    switch (opt) {
    case M_DESTROY:
        return SpDestroyMutex(interp, objv[2]);
    case M_LOCK:
        return SpMutexOperation(interp, objv[2], SpIsPlainKind, SP_NOT_PLAIN, SpMutexLock,
                SP_LOCKED_TWICE);
    default:
        return SpMutexOperation(interp, objv[2], SpIsPlainKind, SP_NOT_PLAIN, SpMutexUnlock,
                SP_NOT_LOCKED);
    }
}

/*
 * lanyx::rwmutex create | destroy|rlock|wlock|unlock mutexHandle
 */
int SpRwMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "rlock", "wlock", "unlock",
            NULL};
    enum { W_CREATE, W_DESTROY, W_RLOCK, W_WLOCK, W_UNLOCK };

    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
        return TCL_ERROR;
    }
    int opt;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], options, sizeof(char *), "option", 0,
                &opt) != TCL_OK) {
        return TCL_ERROR;
    }
    if (opt == W_CREATE) {
        if (objc > 2) {
            Tcl_WrongNumArgs(interp, 1, objv, "create");
            return TCL_ERROR;
        }
        return SpCreateMutex(interp, 'w');
    }
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "mutexHandle");
        return TCL_ERROR;
    }
    switch (opt) {
    case W_DESTROY:
        return SpDestroyMutex(interp, objv[2]);
    case W_RLOCK:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, SP_NOT_READWRITE, SpRLock,
                SP_RLOCK_WRITE_LOCKED);
    case W_WLOCK:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, SP_NOT_READWRITE, SpWLock,
                SP_WLOCK_TWICE);
    default:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, SP_NOT_READWRITE,
                SpRwUnlock, SP_NOT_LOCKED);
    }
}

/*
 * lanyx::cond create | destroy|notify condHandle | wait condHandle mutexHandle ?timeout?
 */
int SpCondvObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {"create", "destroy", "notify", "wait", NULL};
    enum { C_CREATE, C_DESTROY, C_NOTIFY, C_WAIT };

    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
        return TCL_ERROR;
    }
    int opt;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], options, sizeof(char *), "option", 0,
                &opt) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (opt) {
    case C_CREATE: {
        if (objc > 2) {
            Tcl_WrongNumArgs(interp, 1, objv, "create");
            return TCL_ERROR;
        }
        CondItem *cond = reinterpret_cast<CondItem *>(LanyxAlloc(sizeof(CondItem)));
        memset(cond, 0, sizeof(CondItem));
        /* Create condLock, and link the item, before other threads can see it (see SpGetRecord). */
        cond->condLock.Create();
        SpLinkWakeable(&cond->wake, &cond->condLock, &cond->condition, NULL);
        return SpRegister(interp, 'c', &cond->item, SP_COND_REGISTRY);
    }
    case C_WAIT:
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "condHandle mutexHandle ?timeout?");
            return TCL_ERROR;
        }
        return SpCondWait(interp, objc, objv);
    default:
        /* Words after the handle are ignored. */
        if (objc < 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "condHandle ?args?");
            return TCL_ERROR;
        }
        return opt == C_DESTROY ? SpCondDestroy(interp, objv[2])
                                : SpCondNotify(interp, objv[2]);
    }
}

namespace {

/*
 * The lock that one lanyx::eval holds while its script runs: the named
 * mutex (with the in-use count and the registry reference that go with it)
 * or else evalMutex. The thread may end inside the script (lanyx::exit), and
 * then this frame is never returned to: a thread-exit handler, registered
 * for as long as the script runs, gives the lock back then, or every later
 * evaluation would wait for ever. (Not a destructor: whether a thread's end
 * unwinds the C++ frames under it is up to the platform.)
 */
struct SpEvalHold {
    MutexItem *mutex;           /* NULL: evalMutex */
    Tcl_ThreadId holder;
};

/* Gives back what hold holds. */
void SpEvalRelease(SpEvalHold *hold)
{
    if (hold->mutex == NULL) {
        Sp_RecursiveMutexUnlock(&evalMutex);
        return;
    }
    /*
     * Only the lock that this evaluation took: when the script let the mutex
     * go and another thread has it now, that thread keeps it.
     */
    SpMutexUnlockHeld(hold->mutex, hold->holder);
    SpItemCount(&hold->mutex->item, &hold->mutex->busy, -1);
    SpPutItem(&hold->mutex->item);
}

/* Thread-exit handler: the thread ends inside the script of hold's evaluation. */
void SpEvalThreadEnds(ClientData clientData)
{
    SpEvalRelease(static_cast<SpEvalHold *>(clientData));
}

/*
 * Evaluates objv[first ..] as lanyx::eval does, holding what hold holds
 * (already taken), and gives that back however the script ends, also when
 * the thread ends inside it.
 */
int SpEvalScript(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int first,
        SpEvalHold *hold)
{
    Tcl_CreateThreadExitHandler(SpEvalThreadEnds, hold);
    Tcl_Obj *script = objc - first == 1 ? Tcl_DuplicateObj(objv[first])
                                        : Tcl_ConcatObj(objc - first, objv + first);
    Tcl_IncrRefCount(script);
    int code = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(script);
    if (code == TCL_ERROR) {
        LanyxAddEvalErrorLine(interp);
    }
    Tcl_DeleteThreadExitHandler(SpEvalThreadEnds, hold);
    SpEvalRelease(hold);
    return code;
}

} // namespace

/*
 * lanyx::eval ?-lock mutexHandle? arg ?arg ...?
 *
 * Evaluates the words (one word as it is, several joined as concat joins
 * them) in the caller's scope while holding the named exclusive or recursive
 * mutex, or else the process-wide evalMutex. Returns the script's completion
 * code unchanged; the mutex is released on every path (SpEvalScript).
 */
int SpEvalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    constexpr const char *usage = "?-lock <mutexHandle>? arg ?arg...?";
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    if (strcmp(Tcl_GetString(objv[1]), "-lock") != 0) {
        SpEvalHold hold = {NULL, Tcl_GetCurrentThread()};
        Sp_RecursiveMutexLock(&evalMutex);
        return SpEvalScript(interp, objc, objv, 1, &hold);
    }
    if (objc < 4) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    SpMutexRef ref(objv[2]);
    MutexItem *mutex = ref.Mutex();
    if (mutex == NULL) {
        SpError(interp, SP_NO_MUTEX, objv[2]);
        return TCL_ERROR;
    }
    if (!SpIsPlainKind(mutex->kind)) {
        SpError(interp, SP_EVAL_NOT_PLAIN, objv[2]);
        return TCL_ERROR;
    }
    /* In use from here on, also while waiting for the lock. */
    SpBusyScope busy(&mutex->item, &mutex->busy);
    if (!SpMutexLock(mutex)) {
        SpError(interp, SP_LOCKED_TWICE, objv[2]);
        return TCL_ERROR;
    }
    /* The hold owns the reference and the count from here (see SpEvalHold). */
    ref.Keep();
    busy.Keep();
    SpEvalHold hold = {mutex, Tcl_GetCurrentThread()};
    return SpEvalScript(interp, objc, objv, 3, &hold);
}
