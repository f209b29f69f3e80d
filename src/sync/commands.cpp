/*
 * commands.cpp --
 *
 *	lanyx::mutex, lanyx::rwmutex, lanyx::cond and lanyx::eval: the mutexes
 *	and condition variables of the registry, by handle, for scripts in any
 *	thread. Every blocking subcommand holds up the calling thread without
 *	serving its events, and holds a reference to each item it uses for as
 *	long as it blocks, so that no destroy frees the item under it.
 */

#include <cstdio>
#include <cstring>

#include "sync/syncInt.h"

namespace {

/* The mutex that lanyx::eval takes when no -lock mutex is named. */
Sp_RecursiveMutex evalMutex = NULL;

/* ---- messages ---------------------------------------------------------- */

void SpSetResult(Tcl_Interp *interp, const char *message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
}

void SpErrorNoSuchMutex(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "no such mutex \"", Tcl_GetString(handleObj), "\"", NULL);
}

void SpErrorNoSuchCond(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "no such condition variable \"", Tcl_GetString(handleObj),
            "\"", NULL);
}

/* ---- items ------------------------------------------------------------- */

MutexItem *SpGetMutex(Tcl_Obj *handleObj)
{
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(handleObj, &len);
    return reinterpret_cast<MutexItem *>(GetAnyItem(SP_MUTEX_REGISTRY, name, len));
}

CondItem *SpGetCond(Tcl_Obj *handleObj)
{
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(handleObj, &len);
    return reinterpret_cast<CondItem *>(GetAnyItem(SP_COND_REGISTRY, name, len));
}

/*
 * Registers item (LanyxAlloc'ed, zero-filled, kind fields set) under a new
 * handle for kind and leaves the handle as the result. From here on the
 * registry owns the item; the destroy that removes it frees it.
 */
int SpRegister(Tcl_Interp *interp, char kind, SyncItem *item, int selector)
{
    Tcl_Obj *nameObj = GetName(kind);
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(nameObj, &len);
    AddAnyItem(selector, name, len, item);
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
    switch (RemoveMutex(name, len)) {
    case -1:
        SpErrorNoSuchMutex(interp, handleObj);
        return TCL_ERROR;
    case 0:
        SpSetResult(interp, "mutex is in use");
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
        const char *wrongType, int (*operation)(MutexItem *), const char *refusal)
{
    MutexItem *mutex = SpGetMutex(handleObj);
    if (mutex == NULL) {
        SpErrorNoSuchMutex(interp, handleObj);
        return TCL_ERROR;
    }
    if (!accepts(mutex->kind)) {
        PutAnyItem(&mutex->item);
        SpSetResult(interp, wrongType);
        return TCL_ERROR;
    }
    int done = operation(mutex);
    PutAnyItem(&mutex->item);
    if (!done) {
        SpSetResult(interp, refusal);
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

constexpr const char *lockedTwiceMessage =
        "locking the same exclusive mutex twice from the same thread";
constexpr const char *notLockedMessage = "mutex is not locked";

/* ---- condition variables ---------------------------------------------- */

int SpCondIsBusy(SyncItem *item)
{
    return reinterpret_cast<CondItem *>(item)->numWaiters > 0;
}

Tcl_WideInt SpNowMicros()
{
    Tcl_Time now;
    Tcl_GetTime(&now);
    return static_cast<Tcl_WideInt>(now.sec) * 1000000 + now.usec;
}

/*
 * Sleeps on cond until a notify that came after the caller took gen, or
 * until the deadline (in microseconds; 0 is none) has passed.
 * Locks: the caller holds cond->condLock, which the waits release.
 */
void SpCondSleep(CondItem *cond, unsigned long gen, Tcl_WideInt deadline)
{
    while (cond->generation == gen) {
        if (deadline == 0) {
            Tcl_ConditionWait(&cond->condition, &cond->condLock, NULL);
            continue;
        }
        Tcl_WideInt left = deadline - SpNowMicros();
        if (left <= 0) {
            break;
        }
        Tcl_Time limit;
        limit.sec = static_cast<long>(left / 1000000);
        limit.usec = static_cast<long>(left % 1000000);
        Tcl_ConditionWait(&cond->condition, &cond->condLock, &limit);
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
    CondItem *cond = SpGetCond(objv[2]);
    if (cond == NULL) {
        SpErrorNoSuchCond(interp, objv[2]);
        return TCL_ERROR;
    }
    if (objc != 4 && objc != 5) {
        PutAnyItem(&cond->item);
        Tcl_WrongNumArgs(interp, 2, objv, "condHandle mutexHandle ?timeout?");
        return TCL_ERROR;
    }
    int timeout = 0;
    if (objc == 5 && Tcl_GetIntFromObj(interp, objv[4], &timeout) != TCL_OK) {
        PutAnyItem(&cond->item);
        return TCL_ERROR;
    }
    MutexItem *mutex = SpGetMutex(objv[3]);
    if (mutex == NULL) {
        PutAnyItem(&cond->item);
        SpErrorNoSuchMutex(interp, objv[3]);
        return TCL_ERROR;
    }

    Tcl_ThreadId self = Tcl_GetCurrentThread();
    int released = 0;
    if (mutex->kind == 'm' && AnyMutexIsLocked(SpMutexItemRecord(mutex), self)) {
        Tcl_WideInt deadline = timeout > 0
                ? SpNowMicros() + static_cast<Tcl_WideInt>(timeout) * 1000 : 0;
        /* Counted before the mutex is let go, so destroys refuse from here. */
        SpItemCount(&mutex->item, &mutex->busy, 1);
        SpItemCount(&cond->item, &cond->numWaiters, 1);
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
        SpItemCount(&cond->item, &cond->numWaiters, -1);
        SpItemCount(&mutex->item, &mutex->busy, -1);
    }
    PutAnyItem(&mutex->item);
    PutAnyItem(&cond->item);
    if (!released) {
        SpSetResult(interp, "mutex not locked or wrong type");
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* Wakes every thread waiting on the condition now; remembers nothing. */
int SpCondNotify(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    CondItem *cond = SpGetCond(handleObj);
    if (cond == NULL) {
        SpErrorNoSuchCond(interp, handleObj);
        return TCL_ERROR;
    }
    {
        TclMutexGuard lock(&cond->condLock);
        cond->generation++;
        if (cond->condition != NULL) {
            Tcl_ConditionNotify(&cond->condition);
        }
    }
    PutAnyItem(&cond->item);
    return TCL_OK;
}

int SpCondDestroy(Tcl_Interp *interp, Tcl_Obj *handleObj)
{
    Tcl_Size len;
    const char *name = Tcl_GetStringFromObj(handleObj, &len);
    SyncItem *item = NULL;
    switch (SpRemoveIdleItem(SP_COND_REGISTRY, name, len, SpCondIsBusy, &item)) {
    case SP_REMOVE_NONE:
        SpErrorNoSuchCond(interp, handleObj);
        return TCL_ERROR;
    case SP_REMOVE_BUSY:
        SpSetResult(interp, "condition variable is in use");
        return TCL_ERROR;
    case SP_REMOVE_DONE:
        break;
    }
    CondItem *cond = reinterpret_cast<CondItem *>(item);
    if (cond->condition != NULL) {
        Tcl_ConditionFinalize(&cond->condition);
    }
    if (cond->condLock != NULL) {
        Tcl_MutexFinalize(&cond->condLock);
    }
    LanyxFree(reinterpret_cast<char *>(cond));
    return TCL_OK;
}

/* ---- eval -------------------------------------------------------------- */

/* Adds the "eval" body line to the error information of a failed script. */
void SpAddEvalErrorLine(Tcl_Interp *interp)
{
    if (threadTclVersion >= 86) {
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (\"eval\" body line %d)",
                Tcl_GetErrorLine(interp)));
    } else {
        /* Before 8.6 the line is the interpreter's public errorLine field. */
        char buf[64];
        snprintf(buf, sizeof(buf), "\n    (\"eval\" body line %d)",
                LanyxLegacyErrorLine(interp));
        Tcl_AddErrorInfo(interp, buf);
    }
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
    constexpr const char *wrongType =
            "wrong mutex type, must be either exclusive or recursive";
    switch (opt) {
    case M_DESTROY:
        return SpDestroyMutex(interp, objv[2]);
    case M_LOCK:
        return SpMutexOperation(interp, objv[2], SpIsPlainKind, wrongType, SpMutexLock,
                lockedTwiceMessage);
    default:
        return SpMutexOperation(interp, objv[2], SpIsPlainKind, wrongType, SpMutexUnlock,
                notLockedMessage);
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
    constexpr const char *wrongType = "wrong mutex type, must be readwrite";
    switch (opt) {
    case W_DESTROY:
        return SpDestroyMutex(interp, objv[2]);
    case W_RLOCK:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, wrongType, SpRLock,
                "read-locking already write-locked mutex from the same thread");
    case W_WLOCK:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, wrongType, SpWLock,
                "write-locking the same read-write mutex twice from the same thread");
    default:
        return SpMutexOperation(interp, objv[2], SpIsReadWriteKind, wrongType, SpRwUnlock,
                notLockedMessage);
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
        /* Create condLock before other threads can see the item (see SpGetRecord). */
        Tcl_MutexLock(&cond->condLock);
        Tcl_MutexUnlock(&cond->condLock);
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

/*
 * lanyx::eval ?-lock mutexHandle? arg ?arg ...?
 *
 * Evaluates the words (one word as it is, several joined as concat joins
 * them) in the caller's scope while holding the named exclusive or recursive
 * mutex, or else the process-wide evalMutex. Returns the script's completion
 * code unchanged; the mutex is released on every path.
 */
int SpEvalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    constexpr const char *usage = "?-lock <mutexHandle>? arg ?arg...?";
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, usage);
        return TCL_ERROR;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    MutexItem *mutex = NULL;
    int first = 1;
    if (strcmp(Tcl_GetString(objv[1]), "-lock") == 0) {
        if (objc < 4) {
            Tcl_WrongNumArgs(interp, 1, objv, usage);
            return TCL_ERROR;
        }
        mutex = SpGetMutex(objv[2]);
        if (mutex == NULL) {
            SpErrorNoSuchMutex(interp, objv[2]);
            return TCL_ERROR;
        }
        if (!SpIsPlainKind(mutex->kind)) {
            PutAnyItem(&mutex->item);
            SpSetResult(interp, "wrong mutex type, must be exclusive or recursive");
            return TCL_ERROR;
        }
        /* In use from here on, also while waiting for the lock. */
        SpItemCount(&mutex->item, &mutex->busy, 1);
        if (!SpMutexLock(mutex)) {
            SpItemCount(&mutex->item, &mutex->busy, -1);
            PutAnyItem(&mutex->item);
            SpSetResult(interp, lockedTwiceMessage);
            return TCL_ERROR;
        }
        first = 3;
    } else {
        Sp_RecursiveMutexLock(&evalMutex);
    }

    Tcl_Obj *script = objc - first == 1 ? Tcl_DuplicateObj(objv[first])
                                        : Tcl_ConcatObj(objc - first, objv + first);
    Tcl_IncrRefCount(script);
    int code = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(script);
    if (code == TCL_ERROR) {
        SpAddEvalErrorLine(interp);
    }

    if (mutex != NULL) {
        /*
         * Only the lock that this evaluation took: when the script let the
         * mutex go and another thread has it now, that thread keeps it.
         */
        SpMutexUnlockHeld(mutex, self);
        SpItemCount(&mutex->item, &mutex->busy, -1);
        PutAnyItem(&mutex->item);
    } else {
        Sp_RecursiveMutexUnlock(&evalMutex);
    }
    return code;
}
