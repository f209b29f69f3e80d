/*
 * registry.cpp --
 *
 *	The per-thread ThreadRecord, the process-wide threadList of registered
 *	threads and the table that finds them by thread id, thread handles
 *	("tid%p") and the commands lanyx::id, lanyx::names and lanyx::exists.
 */

#include <cstdint>
#include <cstdio>

#include "threadInt.h"

LxMutex threadMutex;
static ThreadRecord *threadList LANYX_GUARDED_BY(threadMutex) = NULL;

static Tcl_ThreadDataKey dataKey;

/*
 * Registered records by thread id, beside threadList (which keeps the order
 * for lanyx::names), so that finding a thread does not walk every record.
 * Guarded by threadMutex; set up by the first link and never deleted.
 */
static LxHashTable threadTable LANYX_GUARDED_BY(threadMutex);
static bool threadTableReady LANYX_GUARDED_BY(threadMutex) = false;

/* The calling thread's own record; Tcl hands it out zero-filled the first time. */
ThreadRecord *ThreadOwnRecord()
{
    return static_cast<ThreadRecord *>(Tcl_GetThreadData(&dataKey, sizeof(ThreadRecord)));
}

void ThreadFormatHandle(Tcl_ThreadId id, char *buf)
{
    snprintf(buf, THREAD_HANDLE_SIZE, "tid%p", (void *)id);
}

Tcl_Obj *ThreadHandleObj(Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    return Tcl_NewStringObj(handle, -1);
}

/*
 * Parses a thread handle. Does not check that the thread exists. Returns
 * TCL_ERROR with the invalid-handle message appended to the result.
 */
int ThreadGetId(Tcl_Interp *interp, Tcl_Obj *handleObj, Tcl_ThreadId *idPtr)
{
    const char *text = Tcl_GetString(handleObj);
    void *id = NULL;
    if (LanyxParseAddressHandle(text, "tid", &id)) {
        *idPtr = (Tcl_ThreadId)id;
        return TCL_OK;
    }
    if (sscanf(text, "tid%p", &id) == 1) {
        *idPtr = (Tcl_ThreadId)id;
        return TCL_OK;
    }
    ThreadErrorBadHandle(interp, text);
    return TCL_ERROR;
}

/* Caller holds threadMutex. Links the calling thread's record at the head. */
void ThreadLinkLocked(ThreadRecord *recPtr)
{
    LanyxListPush(threadList, recPtr, &ThreadRecord::nextRecord, &ThreadRecord::prevRecord);
    recPtr->ownerThread = Tcl_GetCurrentThread();
    if (!threadTableReady) {
        Tcl_InitHashTable(threadTable.Get(), TCL_ONE_WORD_KEYS);
        threadTableReady = true;
    }
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(threadTable.Get(), (char *)recPtr->ownerThread, &isNew);
    Tcl_SetHashValue(entry, recPtr);
}

/*
 * Caller holds threadMutex. Unlinking an unlinked record changes nothing.
 * Senders held back by flow control are woken: they find the thread gone.
 */
void ThreadUnlinkLocked(ThreadRecord *recPtr)
{
    if (recPtr->flowWaiters > 0) {
        recPtr->progressCond.Notify();
    }
    if (threadTableReady) {
        Tcl_HashEntry *entry = Tcl_FindHashEntry(threadTable.Get(), (char *)recPtr->ownerThread);
        if (entry != NULL && Tcl_GetHashValue(entry) == recPtr) {
            Tcl_DeleteHashEntry(entry);
        }
    }
    /* A released thread is unlinked already when its wait loop ends. */
    if (LanyxListLinked(threadList, recPtr, &ThreadRecord::prevRecord)) {
        LanyxListRemove(threadList, recPtr, &ThreadRecord::nextRecord, &ThreadRecord::prevRecord);
    }
}

/*
 * Caller holds threadMutex. Unlinks the record, wakes the senders that flow
 * control holds back on it and waits until they have all let go of it, then
 * finalizes progressCond. Afterwards no other thread can reach the record,
 * so Tcl may free it when the thread exits.
 */
void ThreadRetireLocked(ThreadRecord *recPtr)
{
    ThreadUnlinkLocked(recPtr);
    while (recPtr->flowWaiters > 0) {
        recPtr->progressCond.Notify();
        recPtr->progressCond.Wait(&threadMutex, NULL);
    }
    recPtr->progressCond.Finalize();
}

/* Unlinks a record, or with NULL the calling thread's own. Takes threadMutex. */
void ThreadListRemove(ThreadRecord *recPtr)
{
    if (recPtr == NULL) {
        recPtr = ThreadOwnRecord();
    }
    TclMutexGuard lock(&threadMutex);
    ThreadUnlinkLocked(recPtr);
}

/* Caller holds threadMutex. The registered record of a thread, or NULL. */
ThreadRecord *ThreadFindLocked(Tcl_ThreadId id)
{
    if (!threadTableReady) {
        return NULL;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(threadTable.Get(), (char *)id);
    return entry != NULL ? static_cast<ThreadRecord *>(Tcl_GetHashValue(entry)) : NULL;
}

/* Threads made by lanyx::create that have not exited yet; under threadMutex. */
int threadsRunning = 0;

/* Pool workers that have not left yet; under threadMutex. */
static int workersRunning = 0;

void ThreadCountWorker(int delta)
{
    ThreadRecord *recPtr = ThreadOwnRecord();
    if (recPtr->countedWorker == (delta > 0)) {
        return;
    }
    recPtr->countedWorker = (delta > 0);
    TclMutexGuard lock(&threadMutex);
    workersRunning += delta;
    LANYX_CHECK(workersRunning >= 0);
}

bool ThreadOthersRunning()
{
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    const ThreadRecord *own = ThreadOwnRecord();
    int selfCounted = (own->createdHere ? 1 : 0) + (own->countedWorker ? 1 : 0);
    TclMutexGuard lock(&threadMutex);
    if (threadsRunning + workersRunning > selfCounted) {
        return true;
    }
    for (ThreadRecord *recPtr = threadList; recPtr != NULL; recPtr = recPtr->nextRecord) {
        if (recPtr->ownerThread != self) {
            return true;
        }
    }
    return false;
}

/*
 * Snapshot of the registered threads, newest first. Returns the count; when
 * it is above zero *thrIdArray is a Tcl_Alloc'ed array the caller frees.
 */
int ThreadList(Tcl_Interp *, Tcl_ThreadId **thrIdArray)
{
    TclMutexGuard lock(&threadMutex);
    int count = 0;
    for (ThreadRecord *recPtr = threadList; recPtr != NULL; recPtr = recPtr->nextRecord) {
        count++;
    }
    if (count == 0) {
        return 0;
    }
    Tcl_ThreadId *ids = reinterpret_cast<Tcl_ThreadId *>(Tcl_Alloc(count * sizeof(Tcl_ThreadId)));
    int i = 0;
    for (ThreadRecord *recPtr = threadList; recPtr != NULL; recPtr = recPtr->nextRecord) {
        ids[i++] = recPtr->ownerThread;
    }
    *thrIdArray = ids;
    return count;
}

/*
 * lanyx::id
 * Returns the calling thread's handle ("tid" and its id), registering the
 * thread first if it is not yet.
 * Locks: threadMutex only for that first registration (ThreadInit).
 */
int ThreadIdObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, NULL);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, ThreadHandleObj(Tcl_GetCurrentThread()));
    return TCL_OK;
}

/*
 * lanyx::names
 * Returns the handles of all registered threads, newest first, the caller
 * included.
 * Locks: takes threadMutex for the snapshot, not while the list is built.
 */
int ThreadNamesObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
    if (objc > 1) {
        Tcl_WrongNumArgs(interp, 1, objv, NULL);
        return TCL_ERROR;
    }
    Tcl_ThreadId *ids = NULL;
    int count = ThreadList(interp, &ids);
    if (count == 0) {
        return TCL_OK;
    }
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    for (int i = 0; i < count; i++) {
        char handle[THREAD_HANDLE_SIZE];
        ThreadFormatHandle(ids[i], handle);
        Tcl_DStringAppendElement(&ds, handle);
    }
    Tcl_Free((char *)ids);
    Tcl_DStringResult(interp, &ds);
    return TCL_OK;
}

/*
 * lanyx::exists id
 * Returns 1 when the thread is registered (it can be sent messages), else
 * 0. Errors: the usage, a malformed handle.
 * Locks: takes threadMutex.
 */
int ThreadExistsObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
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
    int found;
    {
        TclMutexGuard lock(&threadMutex);
        found = ThreadFindLocked(id) != NULL;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(found));
    return TCL_OK;
}
