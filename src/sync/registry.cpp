/*
 * registry.cpp --
 *
 *	The process-wide registry of mutexes and condition variables under text
 *	handles ("mid0", "cid1", ...), the reference counts that keep an item
 *	alive while a command uses it, and Sp_Init, the subsystem's once-only
 *	set-up and command registration.
 *
 *	Two registries of 32 buckets each, chosen by the handle's number. Every
 *	use of an item by a command is bracketed by SpGetItem ... SpPutItem;
 *	the bracket may stay open while the command blocks, but no bucket lock
 *	is ever held across a mutex lock or a condition wait.
 */

#include <cctype>
#include <cstdio>
#include <initializer_list>

#include "sync/syncInt.h"

unsigned long long sp::idcounter = 0;

namespace {

SyncBucket muxBuckets[SP_NUM_BUCKETS];
SyncBucket varBuckets[SP_NUM_BUCKETS];

/* Both registries' set-up, once per process. */
LanyxOnce registryOnce;

/* Registered in this order in every interpreter that loads the package. */
constexpr LanyxCommandRow syncCommands[] = {
    {"lanyx::mutex", SpMutexObjCmd},
    {"lanyx::rwmutex", SpRwMutexObjCmd},
    {"lanyx::cond", SpCondvObjCmd},
    {"lanyx::eval", SpEvalObjCmd},
};

/*
 * The bucket index of a handle's number: the decimal digits after leading
 * blanks and an optional sign, taken modulo the bucket count as they are
 * read, so that no number is too long to convert. The sign is ignored, so
 * "mid-5" picks the same bucket as "mid5" (and is not found there, since
 * no handle number is negative). No digits give bucket 0.
 */
int SpBucketIndex(const char *text, int len)
{
    int i = 0;
    while (i < len && isspace(static_cast<unsigned char>(text[i]))) {
        i++;
    }
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        i++;
    }
    unsigned int index = 0;
    for (; i < len && isdigit(static_cast<unsigned char>(text[i])); i++) {
        index = (index * 10 + (text[i] - '0')) % SP_NUM_BUCKETS;
    }
    return static_cast<int>(index);
}

/*
 * Readies a bucket before anyone can use the registry. Tcl creates a mutex
 * on its first lock: that is done here too, while nobody else can see it.
 * (Outside the analysis: the table is filled before the lock exists.)
 */
void SpInitBucket(SyncBucket *bucket) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    *bucket = SyncBucket{};
    Tcl_InitHashTable(bucket->handles.Get(), TCL_STRING_KEYS);
    bucket->lock.Create();
    SpLinkWakeable(&bucket->wake, &bucket->lock, &bucket->cond, NULL);
}

} // namespace

/*
 * Returns a new string object with the next handle for kind: the letter,
 * "id" and a number that no other handle of this process had.
 * Locks: initMutex.
 */
Tcl_Obj *SpNewHandleName(char kind)
{
    unsigned long long number;
    {
        TclMutexGuard lock(&sp::initMutex);
        number = sp::idcounter++;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%cid%llu", kind, number);
    return Tcl_NewStringObj(buf, -1);
}

/*
 * The bucket of a handle in registry selector (SP_MUTEX_REGISTRY or
 * SP_COND_REGISTRY), or NULL for any other selector. The number is read
 * after the kind letter and "id" when the text is long enough for them.
 */
SyncBucket *SpGetBucket(int selector, const char *name, int len)
{
    SyncBucket *buckets;
    switch (selector) {
    case SP_MUTEX_REGISTRY: buckets = muxBuckets; break;
    case SP_COND_REGISTRY: buckets = varBuckets; break;
    default: return NULL;
    }
    if (len >= 4) {
        name += 3;
        len -= 3;
    }
    return &buckets[SpBucketIndex(name, len)];
}

/*
 * Registers item under name, with no references. The registry owns it until
 * it is removed. Locks: the bucket's lock.
 */
void SpAddItem(int selector, const char *name, int len, SyncItem *item)
{
    SyncBucket *bucket = SpGetBucket(selector, name, len);
    TclMutexGuard lock(&bucket->lock);
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(bucket->handles.Get(), name, &isNew);
    Tcl_SetHashValue(entry, item);
    item->bucket = bucket;
    item->bucket->lock.AssertHeld();
    item->refCount = 0;
    item->entry = entry;
}

/*
 * Returns the item registered under name with one more reference, which the
 * caller gives back with SpPutItem; NULL when there is none.
 * Locks: the bucket's lock.
 */
SyncItem *SpGetItem(int selector, const char *name, int len)
{
    SyncBucket *bucket = SpGetBucket(selector, name, len);
    if (bucket == NULL) {
        return NULL;
    }
    TclMutexGuard lock(&bucket->lock);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(bucket->handles.Get(), name);
    if (entry == NULL) {
        return NULL;
    }
    SyncItem *item = static_cast<SyncItem *>(Tcl_GetHashValue(entry));
    item->bucket->lock.AssertHeld();      /* an item lives in the bucket of its name */
    item->refCount++;
    return item;
}

/* Gives one reference back and wakes removers. Locks: the bucket's lock. */
void SpPutItem(SyncItem *item)
{
    TclMutexGuard lock(&item->bucket->lock);
    item->refCount--;
    LANYX_CHECK(item->refCount >= 0);
    item->bucket->cond.Notify();
}

/*
 * Takes the item registered under name out of the registry at once (new
 * lookups fail), then waits until every reference has been given back.
 * Returns the item, which the caller finalises and frees; NULL when there
 * is none.
 * Locks: the bucket's lock, released while waiting on the bucket's cond.
 */
SyncItem *SpRemoveItem(int selector, const char *name, int len)
{
    SyncBucket *bucket = SpGetBucket(selector, name, len);
    if (bucket == NULL) {
        return NULL;
    }
    TclMutexGuard lock(&bucket->lock);
    Tcl_HashEntry *entry = Tcl_FindHashEntry(bucket->handles.Get(), name);
    if (entry == NULL) {
        return NULL;
    }
    SyncItem *item = static_cast<SyncItem *>(Tcl_GetHashValue(entry));
    item->bucket->lock.AssertHeld();
    Tcl_DeleteHashEntry(entry);
    item->entry = NULL;
    while (item->refCount > 0) {
        SpWait(&bucket->lock, bucket->cond, NULL);
    }
    return item;
}

/*
 * Removes the item registered under name, but only while it is idle: not
 * busy by isBusy, and with no reference held. While it is not busy but
 * referenced (a command in the middle of a short use: a lookup, an unlock, a
 * lock that is about to be granted), it waits for the references to be
 * given back, still registered, and tests again; so nothing can take the
 * item between the test and the removal. On SP_REMOVE_DONE, *itemPtr is the
 * item, which the caller finalises and frees.
 * Locks: the bucket's lock, released while waiting; isBusy runs under it.
 */
SpRemoveResult SpRemoveIdleItem(int selector, const char *name, int len,
        int (*isBusy)(SyncItem *item), SyncItem **itemPtr)
{
    SyncBucket *bucket = SpGetBucket(selector, name, len);
    if (bucket == NULL) {
        return SP_REMOVE_NONE;
    }
    TclMutexGuard lock(&bucket->lock);
    for (;;) {
        Tcl_HashEntry *entry = Tcl_FindHashEntry(bucket->handles.Get(), name);
        if (entry == NULL) {
            return SP_REMOVE_NONE;      /* also: another destroy came first */
        }
        SyncItem *item = static_cast<SyncItem *>(Tcl_GetHashValue(entry));
        item->bucket->lock.AssertHeld();
        if (isBusy(item)) {
            return SP_REMOVE_BUSY;
        }
        if (item->refCount == 0) {
            Tcl_DeleteHashEntry(entry);
            item->entry = NULL;
            *itemPtr = item;
            return SP_REMOVE_DONE;
        }
        SpWait(&bucket->lock, bucket->cond, NULL);
    }
}

SpMutexHead *SpMutexItemRecord(MutexItem *item)
{
    void *rec;
    switch (item->kind) {
    case 'm': rec = __atomic_load_n(&item->primitive.exclusive, __ATOMIC_ACQUIRE); break;
    case 'r': rec = __atomic_load_n(&item->primitive.recursive, __ATOMIC_ACQUIRE); break;
    case 'w': rec = __atomic_load_n(&item->primitive.readWrite, __ATOMIC_ACQUIRE); break;
    default: return NULL;
    }
    /* Every record starts with its SpMutexHead. */
    return static_cast<SpMutexHead *>(rec);
}

void SpItemCount(SyncItem *item, int *countPtr, int delta)
{
    TclMutexGuard lock(&item->bucket->lock);
    *countPtr += delta;
    item->bucket->cond.Notify();
}

/* A mutex is in use while locked or while a command keeps using it. */
static int SpMutexIsBusy(SyncItem *item) LANYX_REQUIRES(item->bucket->lock)
{
    MutexItem *mutex = reinterpret_cast<MutexItem *>(item);
    mutex->item.bucket->lock.AssertHeld();
    return mutex->busy > 0 || SpAnyMutexIsLocked(SpMutexItemRecord(mutex), 0);
}

/*
 * Destroys the mutex registered under name, of any kind: -1 there is none,
 * 0 it is in use (locked, or used by an evaluation or a condition wait),
 * 1 destroyed. The in-use test and the removal are one step as seen by
 * other threads, so the primitive is never finalised while a thread holds
 * it or is about to take it.
 * Locks: the bucket's lock, then the record's guard (see SpRemoveIdleItem).
 */
int SpRemoveMutex(const char *name, int len)
{
    SyncItem *item = NULL;
    switch (SpRemoveIdleItem(SP_MUTEX_REGISTRY, name, len, SpMutexIsBusy, &item)) {
    case SP_REMOVE_NONE: return -1;
    case SP_REMOVE_BUSY: return 0;
    case SP_REMOVE_DONE: break;
    }
    MutexItem *mutex = reinterpret_cast<MutexItem *>(item);
    switch (mutex->kind) {
    case 'm': Sp_ExclusiveMutexFinalize(&mutex->primitive.exclusive); break;
    case 'r': Sp_RecursiveMutexFinalize(&mutex->primitive.recursive); break;
    case 'w': Sp_ReadWriteMutexFinalize(&mutex->primitive.readWrite); break;
    }
    LanyxFree(reinterpret_cast<char *>(mutex));
    return 1;
}

int SpMutexLock(MutexItem *item)
{
    switch (item->kind) {
    case 'm': return Sp_ExclusiveMutexLock(&item->primitive.exclusive);
    case 'r': return Sp_RecursiveMutexLock(&item->primitive.recursive);
    default: return 0;
    }
}

int SpMutexUnlock(MutexItem *item)
{
    switch (item->kind) {
    case 'm': return Sp_ExclusiveMutexUnlock(&item->primitive.exclusive);
    case 'r': return Sp_RecursiveMutexUnlock(&item->primitive.recursive);
    default: return 0;
    }
}

int SpMutexUnlockHeld(MutexItem *item, Tcl_ThreadId thread)
{
    switch (item->kind) {
    case 'm': return SpExclusiveMutexReleaseHeld(&item->primitive.exclusive, thread);
    case 'r': return SpRecursiveMutexReleaseHeld(&item->primitive.recursive, thread);
    default: return 0;
    }
}

/*
 * Sets up both registries once per process and registers the four commands
 * in interp. Returns TCL_ERROR when a command cannot be created.
 * Locks: registryOnce's mutex, for the first calls only.
 */
int Sp_Init(Tcl_Interp *interp)
{
    LanyxRunOnce(&registryOnce, [] {
        for (SyncBucket *buckets : {muxBuckets, varBuckets}) {
            for (int i = 0; i < SP_NUM_BUCKETS; i++) {
                SpInitBucket(&buckets[i]);
            }
        }
        SpInstallExitHandler();
    });
    return LanyxCreateCommands(interp, syncCommands);
}
