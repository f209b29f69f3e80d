/*
 * store.cpp --
 *
 *	The process-wide store of shared arrays: 31 buckets, each with one
 *	recursive lock, holding arrays of elements (containers) whose values no
 *	interpreter ever sees. Also the container interface through which every
 *	element command reaches its element, the write-through to a bound
 *	persistent-store back-end, and the teardown at process exit.
 */

#include <climits>
#include <cstdint>
#include <cstring>

#include "shared/sv.h"
#include "spin.h"

static_assert(SvBucketIndex("ab") == 14 && SvBucketIndex("xb") == 14);
static_assert(SvBucketIndex("ba") == 5 && SvBucketIndex("abc") == 25);
static_assert(SvBucketIndex("counters") == 29);
static_assert(SvBucketIndex("") == 0 && SvBucketIndex("q") == 0);

SvBucketCapability svBucketLocks;
StoreBucket *svBuckets = NULL;
/* The allocation svBuckets lies in, LanyxAlloc'ed; svBuckets is its first aligned address. */
static char *bucketsBlock = NULL;
LxMutex svMutex;
StoreBackend *svPsStore = NULL;

/* The optional operations of a registered kind: one entry per record of
 * svPsStore registered with them; kept, like the records, for the process. */
struct SvPsHookEntry {
    const StoreBackend *kind;
    SvPsStoreHooks hooks;
    SvPsHookEntry *link;
};
static SvPsHookEntry *svPsHooks LANYX_GUARDED_BY(svMutex) = NULL;

namespace {

/* Serialises the creation and the teardown of the buckets. */
LxMutex bucketsMutex;

const char *SvKeyOf(Container *c) LANYX_REQUIRES(svBucketLocks)
{
    return (const char *)Tcl_GetHashKey(c->array->elements.Get(), c->keyEntry);
}

/* Links a new zero-filled block of containers as the bucket's free list, so
 * that the list runs from the last container of the block to the first. */
void SvAllocContainerBlock(StoreBucket *bucket) LANYX_REQUIRES(svBucketLocks)
{
    Container *block = (Container *)LanyxAlloc(SV_CONTAINER_BLOCK * sizeof(Container));
    memset(block, 0, SV_CONTAINER_BLOCK * sizeof(Container));
    block[0].blockStart = &block[0];
    block[0].nextBlock = bucket->blocks;
    bucket->blocks = &block[0];
    for (int i = 0; i < SV_CONTAINER_BLOCK; i++) {
        block[i].bucket = bucket;
        block[i].nextFree = (i == 0) ? bucket->freeContainers : &block[i - 1];
    }
    bucket->freeContainers = &block[SV_CONTAINER_BLOCK - 1];
}

/* Frees every block of the bucket's containers. All containers of the
 * bucket are free or retired by now. */
void SvFreeContainerBlocks(StoreBucket *bucket) LANYX_REQUIRES(svBucketLocks)
{
    while (Container *block = bucket->blocks) {
        bucket->blocks = block->nextBlock;
        LanyxFree((char *)block);
    }
    bucket->freeContainers = NULL;
}

/* Puts a container that no element and no handle uses on the front of the free list. */
void SvFreeContainer(Container *c) LANYX_REQUIRES(svBucketLocks)
{
    c->nextFree = c->bucket->freeContainers;
    c->bucket->freeContainers = c;
}

} // namespace

/* ---- the bucket lock ---------------------------------------------------- */

namespace {

/*
 * Each thread's spin state at the bucket locks (see spin.h): a thread whose
 * spins keep missing (the lock held by a long tsv::lock script) sleeps at
 * once until a quick hand-off turns spinning on again. A plain record in
 * thread-local storage: nothing to free, nothing unwound by a thread's end.
 */
thread_local LanyxSpinGate svLockGate;
/* The seed of each thread's back-off (see LanyxSpinBackoff); never 0. */
thread_local unsigned svLockSeed;

} // namespace

/*
 * The lock was taken: spin, then sleep. Taking it changes state from 0 to 1
 * while spinning; a sleeper sets 2 (whatever it finds) so that whoever lets
 * go wakes the sleepers, and has the lock when it found 0. The exchange is
 * made under parkMutex and a sleeper's wait lets go of parkMutex at once,
 * so that a wake-up, made under parkMutex after state was set to 0, cannot
 * fall between a sleeper's look and its sleep.
 */
void SvBucketLock::LockContended()
{
    LanyxSpinBegin(&svLockGate);
    if (svLockSeed == 0) {
        svLockSeed = (unsigned)(uintptr_t)&svLockGate | 1;
    }
    bool taken = LanyxSpinBackoff(&svLockGate, &svLockSeed, [this] {
        unsigned expected = 0;
        return __atomic_load_n(&state, __ATOMIC_RELAXED) == 0
                && __atomic_compare_exchange_n(&state, &expected, 1, false, __ATOMIC_ACQUIRE,
                        __ATOMIC_RELAXED);
    });
    if (taken) {
        return;
    }
    TclMutexGuard lock(&parkMutex);
    while (__atomic_exchange_n(&state, 2, __ATOMIC_ACQUIRE) != 0) {
        SpWait(&parkMutex, parked, NULL);
    }
    LanyxSpinEnd(&svLockGate);
}

void SvBucketLock::WakeParked()
{
    TclMutexGuard lock(&parkMutex);
    parked.Notify();
}

/* See sv.h: the mutex is made, and the lock linked for the exit's wake-up. */
void SvBucketLock::Create()
{
    parkMutex.Create();
    SpLinkWakeable(&wake, &parkMutex, &parked, NULL);
}

void SvBucketLock::ReleaseAllHeldBy(Tcl_ThreadId thread) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    if (IsHeldBy(thread)) {
        depth = 1;
        Unlock();
    }
}

void SvBucketLock::Finalize()
{
    SpUnlinkWakeable(&wake);
    LxFinalizeUnreachable(&parked);     /* no thread uses the lock any more */
    parkMutex.Finalize();
}

/*
 * Locks the bucket of name, and returns the array called name, creating it
 * first with SV_CREATE_ARRAY, or NULL. The bucket stays locked either way:
 * Clang's analysis checks a function that always takes a lock, not one that
 * takes it only on success (SvLockArray, which is this and an unlock).
 */
static SharedArray *SvFindArray(const char *name, int flags, StoreBucket **bucketPtr)
        LANYX_ACQUIRE(svBucketLocks)
{
    StoreBucket *bucket = &svBuckets[SvBucketIndex(name)];
    *bucketPtr = bucket;
    bucket->bucketLock.Lock();

    if (flags & SV_CREATE_ARRAY) {
        int isNew;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(bucket->arrayTable.Get(), name, &isNew);
        if (!isNew) {
            return (SharedArray *)Tcl_GetHashValue(entry);
        }
        SharedArray *array = (SharedArray *)LanyxAlloc(sizeof(SharedArray));
        array->boundAddress = NULL;
        array->backend = NULL;
        array->hooks = NULL;
        array->batchDepth = 0;
        array->bucket = bucket;
        array->nameEntry = entry;
        Tcl_InitHashTable(array->elements.Get(), TCL_STRING_KEYS);
        Tcl_SetHashValue(entry, array);
        return array;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(bucket->arrayTable.Get(), name);
    return entry != NULL ? (SharedArray *)Tcl_GetHashValue(entry) : NULL;
}

/*
 * Returns the array called name with its bucket locked, creating it first
 * with SV_CREATE_ARRAY. NULL: no such array; the bucket is not locked and,
 * unless SV_NO_MESSAGE, the result has the not-a-shared-array message.
 * Locks: takes the bucket lock (kept on success).
 */
SharedArray *SvLockArray(Tcl_Interp *interp, const char *name, int flags)
{
    StoreBucket *bucket;
    if (SharedArray *array = SvFindArray(name, flags, &bucket)) {
        return array;
    }
    bucket->bucketLock.Unlock();
    if (!(flags & SV_NO_MESSAGE)) {
        SvErrorNoArray(interp, name);
    }
    return NULL;
}

SharedArray *SvArrayInHeldBucket(const char *name)
{
    StoreBucket *bucket = &svBuckets[SvBucketIndex(name)];
    Tcl_HashEntry *entry = Tcl_FindHashEntry(bucket->arrayTable.Get(), name);
    return entry != NULL ? (SharedArray *)Tcl_GetHashValue(entry) : NULL;
}

/* Releases the bucket lock that SvLockArray took. */
void SvUnlockArray(SharedArray *array)
{
    array->bucket->bucketLock.Unlock();
}

/*
 * Returns the container of key in array: from memory, else loaded from the
 * array's back-end, else (with SV_CREATE_ELEMENT) new with an empty value;
 * NULL when none of these applies.
 */
Container *SvAcquireContainer(SharedArray *array, const char *key, int flags, bool *createdPtr,
        const char **failedPtr)
{
    if (createdPtr != NULL) {
        *createdPtr = false;
    }
    if (failedPtr != NULL) {
        *failedPtr = NULL;
    }
    Tcl_HashEntry *entry = Tcl_FindHashEntry(array->elements.Get(), key);
    if (entry != NULL) {
        return (Container *)Tcl_GetHashValue(entry);
    }

    Tcl_Obj *value = NULL;
    if (StoreBackend *be = array->backend) {
        char *data;
        int length;
        if (be->getValue(be->storeHandle, key, &data, &length) == 0) {
            value = Tcl_NewStringObj(data, length);
            be->freeData(data);
        } else if (failedPtr != NULL && array->hooks != NULL
                && array->hooks->readError != NULL) {
            /* Not "missing": an element made empty here would be written
             * over the value that the store could not read. */
            if ((*failedPtr = array->hooks->readError(be->storeHandle)) != NULL) {
                return NULL;
            }
        }
    }
    if (value == NULL) {
        if (!(flags & SV_CREATE_ELEMENT)) {
            return NULL;
        }
        value = Tcl_NewObj();
        if (createdPtr != NULL) {
            *createdPtr = true;
        }
    }

    int isNew;
    entry = Tcl_CreateHashEntry(array->elements.Get(), key, &isNew);
    StoreBucket *bucket = array->bucket;
    if (bucket->freeContainers == NULL) {
        SvAllocContainerBlock(bucket);
    }
    Container *c = bucket->freeContainers;
    bucket->freeContainers = c->nextFree;
    c->nextFree = NULL;
    c->array = array;
    c->bucket = bucket;
    c->value = value;
    Tcl_IncrRefCount(value);
    c->keyEntry = entry;
    c->handleEntry = NULL;
    c->version++;
    Tcl_SetHashValue(entry, c);
    return c;
}

/*
 * Commits the work on an element: nothing for SV_VALUE_SAME, the write-through
 * for SV_VALUE_CHANGED (TCL_ERROR with the back-end's text when it refuses;
 * the change stays in memory), TCL_ERROR with the result untouched for any
 * other mode. The bucket lock stays held.
 */
int SvCommitContainer(Tcl_Interp *interp, Container *container, int mode)
{
    if (mode == SV_VALUE_SAME) {
        return TCL_OK;
    }
    if (mode != SV_VALUE_CHANGED) {
        return TCL_ERROR;
    }
    container->version++;
    SharedArray *array = container->array;
    if (array == NULL || array->backend == NULL) {
        return TCL_OK;
    }
    StoreBackend *be = array->backend;
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(container->value, &length);
    if (length > INT_MAX) {
        /* Only Tcl 9 has such values; the back-end interface counts in int. */
        Tcl_SetObjResult(interp, Tcl_NewStringObj("value too long for the persistent store", -1));
        return TCL_ERROR;
    }
    if (be->putValue(be->storeHandle, SvKeyOf(container), text, length) == -1) {
        SvErrorBackend(interp, array);
        return TCL_ERROR;
    }
    SvNoteWrite(array);
    return TCL_OK;
}

bool SvBatchBegin(SharedArray *array)
{
    const SvPsStoreHooks *hooks = array->hooks;
    if (array->backend == NULL || hooks == NULL || hooks->beginBatch == NULL
            || hooks->endBatch == NULL) {
        return false;
    }
    if (array->batchDepth == 0 && hooks->beginBatch(array->backend->storeHandle) != 0) {
        return false;
    }
    array->batchDepth++;
    return true;
}

int SvBatchEnd(Tcl_Interp *interp, SharedArray *array, int rc)
{
    if (array->batchDepth == 0 || --array->batchDepth > 0) {
        return rc;
    }
    StoreBackend *be = array->backend;
    int stored = array->hooks->endBatch(be->storeHandle);
    SvNoteWrite(array);
    if (stored == -1 && rc == TCL_OK) {
        SvErrorBackend(interp, array);
        return TCL_ERROR;
    }
    return rc;
}

namespace {

/* The acknowledgement this thread owes (SvNoteWrite): the kind's wait, and
 * the array whose name the error code gives, Tcl_Alloc'd. */
struct SvWriteWait {
    SvPsWaitProc *wait;
    char *arrayName;
};
Tcl_ThreadDataKey writeWaitKey;

} // namespace

void SvNoteWrite(SharedArray *array)
{
    const SvPsStoreHooks *hooks = array->hooks;
    if (hooks == NULL || hooks->waitWrites == NULL) {
        return;
    }
    SvWriteWait *w = (SvWriteWait *)Tcl_GetThreadData(&writeWaitKey, sizeof(SvWriteWait));
    if (w->wait == hooks->waitWrites) {
        return;
    }
    if (w->wait != NULL) {
        /* Another kind's writes are owed: those are waited for now. Its
         * refusal, which no command will report, is dropped. */
        w->wait();
        Tcl_Free(w->arrayName);
    }
    const char *name = (const char *)Tcl_GetHashKey(array->bucket->arrayTable.Get(), array->nameEntry);
    w->wait = hooks->waitWrites;
    w->arrayName = strcpy((char *)Tcl_Alloc(strlen(name) + 1), name);
}

int SvWaitWrites(Tcl_Interp *interp, int rc)
{
    SvWriteWait *w = (SvWriteWait *)Tcl_GetThreadData(&writeWaitKey, sizeof(SvWriteWait));
    if (w->wait == NULL) {
        return rc;
    }
    SvPsWaitProc *wait = w->wait;
    char *name = w->arrayName;
    w->wait = NULL;
    w->arrayName = NULL;
    const char *refused = wait();
    if (refused != NULL && rc != TCL_ERROR) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(refused, -1));
        Tcl_SetErrorCode(interp, "LANYX", "STORE", "FAILED", name, (char *)NULL);
        rc = TCL_ERROR;
    }
    Tcl_Free(name);
    return rc;
}

/*
 * Removes an element and puts its container on the front of its bucket's
 * free list, or, while handle commands still name it, retires it until the
 * last of them is deleted (SvHandleCommandCount). A bound back-end is asked
 * first; when it refuses, the element is left whole, in memory and in the
 * back-end, and the result is TCL_ERROR with no message, so that memory and
 * back-end keep agreeing and the key cannot come back from the back-end on
 * the next read.
 */
int SvDeleteContainer(Container *container)
{
    if (SvDeleteStoredKey(container) != TCL_OK) {
        return TCL_ERROR;
    }
    SvForgetContainer(container);
    return TCL_OK;
}

int SvDeleteStoredKey(Container *container)
{
    if (StoreBackend *be = container->array->backend) {
        if (be->deleteKey(be->storeHandle, SvKeyOf(container)) == -1) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

void SvForgetContainer(Container *container)
{
    Tcl_DecrRefCount(container->value);
    if (container->handleEntry != NULL) {
        /* From now on the element's object handles report "key has been deleted". */
        Tcl_DeleteHashEntry(container->handleEntry);
    }
    Tcl_DeleteHashEntry(container->keyEntry);
    container->array = NULL;
    container->keyEntry = NULL;
    container->handleEntry = NULL;
    container->value = NULL;
    if (container->handleCommands == 0) {
        SvFreeContainer(container);
    }
}

void SvHandleCommandCount(Container *container, int delta)
{
    container->handleCommands += delta;
    if (container->handleCommands == 0 && container->array == NULL) {
        SvFreeContainer(container);
    }
}

/* Removes every element of array; stops at the first refusal. */
int SvFlushArray(SharedArray *array)
{
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(array->elements.Get(), &search); entry != NULL;
            entry = Tcl_NextHashEntry(&search)) {
        if (SvDeleteContainer((Container *)Tcl_GetHashValue(entry)) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * Removes array with all its elements and closes its back-end. On TCL_ERROR
 * (a refused delete or close) the array stays, with what is left of its
 * elements. The bucket lock stays held.
 */
int SvDeleteArray(SharedArray *array)
{
    if (SvFlushArray(array) != TCL_OK) {
        return TCL_ERROR;
    }
    if (StoreBackend *be = array->backend) {
        if (be->closeStore(be->storeHandle) == -1) {
            return TCL_ERROR;
        }
        Tcl_Free((char *)be);
        array->backend = NULL;
    }
    if (array->boundAddress != NULL) {
        Tcl_Free(array->boundAddress);
        array->boundAddress = NULL;
    }
    Tcl_DeleteHashEntry(array->nameEntry);
    Tcl_DeleteHashTable(array->elements.Get());
    LanyxFree((char *)array);
    return TCL_OK;
}

/* ---- the holds ---------------------------------------------------------- */

/*
 * Locks the bucket of an object handle's element and tells whether the
 * handle is still valid (the bucket knows it). The bucket stays locked
 * either way (see SvFindArray).
 */
static bool SvHandleValid(Container *c) LANYX_ACQUIRE(svBucketLocks)
{
    c->bucket->bucketLock.Lock();
    return Tcl_FindHashEntry(c->bucket->handleTable.Get(), (char *)c) != NULL;
}

/* True with the bucket locked while the handle is valid; false, nothing locked, after. */
static bool SvLockHandle(Container *c) LANYX_TRY_ACQUIRE(true, svBucketLocks)
{
    if (SvHandleValid(c)) {
        return true;
    }
    c->bucket->bucketLock.Unlock();
    return false;
}

/*
 * The members below hold or let go of a bucket lock only on some paths (a
 * missing element holds nothing), which the analysis cannot follow: for it
 * a hold has svBucketLocks for its whole scope (see sv.h). Their bodies are
 * left out of it for that reason alone; every lock they take is taken by
 * SvLockArray or SvLockHandle, which the analysis checks.
 */
SvHeldElement::SvHeldElement(Tcl_Interp *i, int c, Tcl_Obj *const v[], ClientData h, int flags,
        bool quiet) LANYX_NO_THREAD_SAFETY_ANALYSIS
    : interp(i), status(TCL_BREAK), off(0), created(false), container(NULL), objc(c), objv(v),
      handle(static_cast<Container *>(h))
{
    Find(flags, quiet);
}

SvHeldElement::~SvHeldElement() LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    if (container != NULL) {
        container->bucket->bucketLock.Unlock();
    }
}

int SvHeldElement::Find(int flags, bool quiet) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    created = false;
    if (handle != NULL) {
        off = 2;
        if (SvLockHandle(handle)) {
            container = handle;
            return status = TCL_OK;
        }
        if (!quiet) {
            SvErrorDeleted(interp, Tcl_GetString(objv[0]));
        }
        return status = TCL_BREAK;
    }

    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "array key ?args?");
        return status = TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    const char *key = Tcl_GetString(objv[2]);
    off = 3;

    SharedArray *array = SvLockArray(interp, name, quiet ? (flags | SV_NO_MESSAGE) : flags);
    if (array == NULL) {
        return status = TCL_BREAK;
    }
    const char *failed;
    if (Container *c = SvAcquireContainer(array, key, flags, &created, &failed)) {
        container = c;
        return status = TCL_OK;
    }
    if (failed != NULL) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(failed, -1));
        Tcl_SetErrorCode(interp, "LANYX", "STORE", "FAILED", name, (char *)NULL);
        SvUnlockArray(array);
        return status = TCL_ERROR;
    }
    SvUnlockArray(array);
    if (!quiet) {
        SvNoKeyMessage(interp, name, key);
    }
    return status = TCL_BREAK;
}

/*
 * SvCommitContainer, then lets go of the element's bucket lock once. The
 * bucket is taken from the container, which never changes bucket, so this
 * is right even when the element was removed meanwhile.
 */
int SvHeldElement::Put(int mode) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    Container *c = container;
    container = NULL;
    int result = SvCommitContainer(interp, c, mode);
    c->bucket->bucketLock.Unlock();
    return result;
}

SvHeldArray::SvHeldArray(Tcl_Interp *i, const char *n, int flags) LANYX_NO_THREAD_SAFETY_ANALYSIS
    : array(NULL), interp(i), name(n), bucket(NULL)
{
    Find(flags);
}

SvHeldArray::~SvHeldArray() LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    Release();
}

SharedArray *SvHeldArray::Find(int flags) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    array = SvLockArray(interp, name, flags);
    bucket = (array != NULL) ? array->bucket : NULL;
    return array;
}

void SvHeldArray::Release() LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    if (bucket != NULL) {
        bucket->bucketLock.Unlock();
        bucket = NULL;
    }
    array = NULL;
}

/*
 * Registers a back-end kind: a private copy of record goes to the front of
 * svPsStore. Locks: takes svMutex.
 */
void Sv_RegisterPsStore(const StoreBackend *record)
{
    Sv_RegisterPsStoreHooks(record, NULL);
}

/* The same, and a copy of hooks (when not NULL) kept for the new record. */
void Sv_RegisterPsStoreHooks(const StoreBackend *record, const SvPsStoreHooks *hooks)
{
    StoreBackend *copy = (StoreBackend *)Tcl_Alloc(sizeof(StoreBackend));
    memcpy(copy, record, sizeof(StoreBackend));
    SvPsHookEntry *entry = NULL;
    if (hooks != NULL) {
        entry = (SvPsHookEntry *)Tcl_Alloc(sizeof(SvPsHookEntry));
        entry->kind = copy;
        entry->hooks = *hooks;
    }
    TclMutexGuard lock(&svMutex);
    copy->link = svPsStore;
    svPsStore = copy;
    if (entry != NULL) {
        entry->link = svPsHooks;
        svPsHooks = entry;
    }
}

const SvPsStoreHooks *SvKindHooks(const StoreBackend *kind)
{
    for (SvPsHookEntry *entry = svPsHooks; entry != NULL; entry = entry->link) {
        if (entry->kind == kind) {
            return &entry->hooks;
        }
    }
    return NULL;
}

/*
 * Creates the 31 buckets the first time, registers atExit to tear them down,
 * and learns Tcl's shared empty string.
 *
 * Every command writes to its bucket's lock, which lies in the bucket: the
 * buckets are cache-line aligned (see StoreBucket), so that threads working
 * on different buckets never write to one line.
 *
 * Locks: takes bucketsMutex every time, so that every interpreter's first
 * command is ordered after the creation (svBuckets is read without a lock).
 */
void SvStoreCreate(Tcl_ExitProc *atExit)
{
    TclMutexGuard lock(&bucketsMutex);
    if (svBuckets != NULL) {
        return;
    }
    char *block = LanyxAlloc(SV_BUCKET_COUNT * sizeof(StoreBucket) + SV_CACHE_LINE);
    uintptr_t aligned = ((uintptr_t)block + SV_CACHE_LINE - 1) & ~(uintptr_t)(SV_CACHE_LINE - 1);
    StoreBucket *all = (StoreBucket *)aligned;
    Tcl_CreateExitHandler(atExit, NULL);
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        memset(&all[i], 0, sizeof(StoreBucket));
        all[i].bucketLock.Create();
        SvHeldBucket held(&all[i]);
        Tcl_InitHashTable(all[i].arrayTable.Get(), TCL_STRING_KEYS);
        Tcl_InitHashTable(all[i].handleTable.Get(), TCL_ONE_WORD_KEYS);
    }
    Tcl_Obj *empty = Tcl_NewObj();
    Sv_tclEmptyStringRep = empty->bytes;
    Tcl_IncrRefCount(empty);
    Tcl_DecrRefCount(empty);
    bucketsBlock = block;
    svBuckets = all;
}

/*
 * Whether a thread other than self holds the bucket lock of any bucket.
 * Caller holds bucketsMutex.
 */
static bool SvBucketHeldByOthers(Tcl_ThreadId self)
{
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        SvBucketLock *lock = &svBuckets[i].bucketLock;
        if (lock->IsLocked() && !lock->IsHeldBy(self)) {
            return true;
        }
    }
    return false;
}

/*
 * Removes everything of one bucket at exit, and its lock. No thread holds
 * the lock or waits for it any more (SvStoreTeardown has seen to that); it
 * is taken for the walk all the same, so that the walk is what every other
 * access to the tables is, and let go before it is finalised.
 */
static void SvTearDownBucket(StoreBucket *bucket)
{
    {
        SvHeldBucket held(bucket);
        Tcl_HashSearch search;
        for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(bucket->arrayTable.Get(), &search);
                entry != NULL; entry = Tcl_NextHashEntry(&search)) {
            SharedArray *array = (SharedArray *)Tcl_GetHashValue(entry);
            if (StoreBackend *be = array->backend) {
                be->closeStore(be->storeHandle);
                Tcl_Free((char *)be);
                array->backend = NULL;
            }
            SvDeleteArray(array);
        }
        SvFreeContainerBlocks(bucket);
        Tcl_DeleteHashTable(bucket->handleTable.Get());
        Tcl_DeleteHashTable(bucket->arrayTable.Get());
    }
    bucket->bucketLock.Finalize();
}

/*
 * Removes the store at process exit: every array, every bucket lock, every
 * block of containers. A bound array's back-end is closed first and the
 * elements are then let go from memory only: the exit of the process must
 * not delete what a persistent store holds. A bucket lock that the exiting
 * thread holds (an exit inside tsv::lock, nested any number of times) is
 * given back exactly as often as it is held, once per bucket; one that
 * another thread holds leaves the whole store in place (false).
 * Locks: takes bucketsMutex. Runs when no registered thread is left.
 */
bool SvStoreTeardown()
{
    TclMutexGuard lock(&bucketsMutex);
    if (svBuckets == NULL) {
        return true;
    }
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    if (SvBucketHeldByOthers(self)) {
        return false;
    }
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        StoreBucket *bucket = &svBuckets[i];
        bucket->bucketLock.ReleaseAllHeldBy(self);
        SvTearDownBucket(bucket);
    }
    LanyxFree(bucketsBlock);
    bucketsBlock = NULL;
    svBuckets = NULL;
    return true;
}
