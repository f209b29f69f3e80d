/*
 * syncInt.h --
 *
 *	Records and functions shared by the files of the synchronisation
 *	subsystem: the mutex records behind the handles of primitives.h, the
 *	handle registry and its items, and the command handlers. Nothing outside
 *	src/sync includes this header.
 *
 *	Locks: a registry bucket's lock, then a mutex record's guard; a
 *	condition item's condLock, then a record's guard. Guards and
 *	sp::initMutex are leaf locks, and no two bucket locks are ever held
 *	together. Their place in the package's lock order: see lanyxLock.h.
 */

#ifndef LANYX_SYNC_SYNCINT_H
#define LANYX_SYNC_SYNCINT_H

#include "lanyx.h"
#include "subsystems.h"
#include "sync/primitives.h"

/* ---- waking at process exit: see primitives.h ------------------------ */

/* Registers the exit handler; the registry's once-only set-up calls it. */
void SpInstallExitHandler();

/* ---- mutex records (primitives.cpp) ---------------------------------- */

/*
 * The start that all three records share, so that one test serves them all.
 * holdCount: exclusive 0 free / 1 locked; recursive: the holder's depth;
 * read-write: -1 write-locked, 0 free, n > 0 read locks held.
 * holder: the holding thread (read-write: the writer only), else 0.
 * Every field of a record is read and written under its guard. Each record
 * comes from the package allocator at its mutex's first lock (SpGetRecord)
 * and goes back with LanyxFree when the mutex is finalized.
 */
struct SpMutexHead {
    int holdCount LANYX_GUARDED_BY(guard);
    LxMutex guard;
    Tcl_ThreadId holder LANYX_GUARDED_BY(guard);
    SpWakeable wake;            /* linked from creation to Finalize */
};

/*
 * The exclusive kind's blocking lock is holdCount itself, under guard:
 * lockers wait on freeCond until it is 0. Unlike an operating-system mutex,
 * this lock may be released by any thread, not only by the one that took it.
 */
struct SpExclusiveRecord {
    SpMutexHead head;
    LxCondition freeCond LANYX_GUARDED_BY(head.guard);
};

struct SpRecursiveRecord {
    SpMutexHead head;
    /* Threads waiting for another's holder to let go. */
    LxCondition freeCond LANYX_GUARDED_BY(head.guard);
};

/* One thread's read locks on a read-write mutex. */
struct SpReaderSlot {
    Tcl_ThreadId thread;
    int count;
};

struct SpReadWriteRecord {
    SpMutexHead head;
    int readersWaiting LANYX_GUARDED_BY(head.guard);
    int writersWaiting LANYX_GUARDED_BY(head.guard);
    LxCondition readerCond LANYX_GUARDED_BY(head.guard);
    LxCondition writerCond LANYX_GUARDED_BY(head.guard);
    /*
     * Who holds the read locks, so that a reader asking for the write lock
     * is refused instead of waiting for itself. The counts add up to
     * holdCount while read-locked. From the package allocator (LanyxAlloc /
     * LanyxRealloc); Finalize frees it with LanyxFree.
     */
    SpReaderSlot *readers LANYX_PT_GUARDED_BY(head.guard);
    int numReaders LANYX_GUARDED_BY(head.guard);
    int readerSlots LANYX_GUARDED_BY(head.guard);
};

namespace sp {
/*
 * Serialises the creation of mutex records, the handle counter and the
 * registry's once-only set-up. Never held together with another lock.
 */
extern LxMutex initMutex;
}

/*
 * 1 if record is not null, is locked, and (when thread is not 0) thread is
 * its holder; else 0. A read-locked read-write mutex has no holder.
 * Locks: takes the record's guard.
 */
int SpAnyMutexIsLocked(SpMutexHead *record, Tcl_ThreadId thread) LANYX_EXCLUDES(record->guard);

/*
 * Releases an exclusive mutex only when thread holds it: 1 released (lockers
 * are woken), 0 not locked or held by another thread, or a zero handle.
 * Locks: takes the record's guard.
 */
int SpExclusiveMutexReleaseHeld(Sp_ExclusiveMutex *muxPtr, Tcl_ThreadId thread);


/* ---- the registry (registry.cpp) -------------------------------------- */

enum : int {
    SP_MUTEX_REGISTRY = 1,      /* muxBuckets: mutexes of all kinds */
    SP_COND_REGISTRY = 2,       /* varBuckets: condition variables */
    SP_NUM_BUCKETS = 32,
};

struct SyncBucket {
    LxMutex lock;               /* guards handles and the counts of its items */
    LxCondition cond LANYX_GUARDED_BY(lock);    /* notified whenever a reference is given back */
    SpWakeable wake;            /* linked by the registry's set-up, for good */
    LxHashTable handles LANYX_GUARDED_BY(lock);     /* handle text -> item */
};

/*
 * The start of every registered item. The record comes from the package
 * allocator (LanyxAlloc); the destroy that removes it frees it (LanyxFree).
 */
struct SyncItem {
    int refCount LANYX_GUARDED_BY(bucket->lock);    /* threads using the item now */
    SyncBucket *bucket;
    Tcl_HashEntry *entry;
};

struct MutexItem {
    SyncItem item;
    char kind;                  /* 'm' exclusive, 'r' recursive, 'w' read-write */
    union {
        Sp_ExclusiveMutex exclusive;
        Sp_RecursiveMutex recursive;
        Sp_ReadWriteMutex readWrite;
    } primitive;                /* zero until first locked */
    /*
     * Commands that keep using the mutex for longer than a lock call: an
     * evaluation under it, a condition wait with it. Destroy refuses while
     * any is in progress. Under the bucket lock.
     */
    int busy LANYX_GUARDED_BY(item.bucket->lock);
};

struct CondItem {
    SyncItem item;
    /*
     * Waits in progress, from their start until they hold the mutex again.
     * Destroy refuses while any is. Under the bucket lock.
     */
    int numWaiters LANYX_GUARDED_BY(item.bucket->lock);
    /*
     * condLock guards generation; waits sleep on condition with it. A notify
     * adds 1 to generation, so that a waiter tells it from a spurious
     * wake-up, and a notify that comes before the waiter sleeps is not lost.
     */
    LxMutex condLock;
    LxCondition condition LANYX_GUARDED_BY(condLock);   /* unmade until first waited on */
    SpWakeable wake;            /* linked from creation to destroy */
    unsigned long generation LANYX_GUARDED_BY(condLock);
};

namespace sp {
/* The next handle number. Wide, so it never wraps. */
extern unsigned long long idcounter LANYX_GUARDED_BY(initMutex);
}

/* A new handle text for kind: "mid0", "rid1", "cid2"... Locks: initMutex. */
Tcl_Obj *SpNewHandleName(char kind);
/* The bucket of a handle in a registry, or NULL for an unknown selector. */
SyncBucket *SpGetBucket(int selector, const char *name, int len);
/* Registers item under name; the registry owns it until it is removed. */
void SpAddItem(int selector, const char *name, int len, SyncItem *item);
/* The item under name with one more reference (give it back with SpPutItem), or NULL. */
SyncItem *SpGetItem(int selector, const char *name, int len);
void SpPutItem(SyncItem *item);
/* Unregisters the item under name and waits for its references to come back. */
SyncItem *SpRemoveItem(int selector, const char *name, int len);
/* Destroys a mutex of any kind: -1 none, 0 in use, 1 destroyed. */
int SpRemoveMutex(const char *name, int len);

/*
 * Holds one registry reference for a scope: the item found under a handle,
 * or NULL when there was none. Release gives it back early.
 */
struct SpItemRef {
    SpItemRef(int selector, Tcl_Obj *handleObj)
    {
        Tcl_Size len;
        const char *name = Tcl_GetStringFromObj(handleObj, &len);
        item = SpGetItem(selector, name, len);
    }
    ~SpItemRef() { Release(); }
    void Release()
    {
        if (item != NULL) {
            SpPutItem(item);
            item = NULL;
        }
    }
    /* Hands the reference to another owner, who gives it back. */
    SyncItem *Keep()
    {
        SyncItem *kept = item;
        item = NULL;
        return kept;
    }
    SpItemRef(const SpItemRef &) = delete;
    SpItemRef &operator=(const SpItemRef &) = delete;
    SyncItem *item;
};

/*
 * Outcomes of SpRemoveIdleItem. Removal of an item that no command is using
 * for long: it waits for short uses to end with the item still registered,
 * and removes it only while nothing uses it.
 */
enum SpRemoveResult : int { SP_REMOVE_NONE = -1, SP_REMOVE_BUSY = 0, SP_REMOVE_DONE = 1 };
SpRemoveResult SpRemoveIdleItem(int selector, const char *name, int len,
        int (*isBusy)(SyncItem *item), SyncItem **itemPtr);

/*
 * Adds delta to a count that the item's removal tests (MutexItem busy,
 * CondItem numWaiters) and wakes removers to test it again.
 * Locks: the item's bucket lock.
 */
void SpItemCount(SyncItem *item, int *countPtr, int delta) LANYX_EXCLUDES(item->bucket->lock);

/*
 * Counts one use of an item (MutexItem busy, CondItem numWaiters) for a
 * scope, so that destroys refuse the item meanwhile. The count cannot be
 * touched without the bucket lock (SpItemCount takes it).
 */
struct SpBusyScope {
    SpBusyScope(SyncItem *i, int *c) : item(i), countPtr(c) { SpItemCount(item, countPtr, 1); }
    ~SpBusyScope()
    {
        if (item != NULL) {
            SpItemCount(item, countPtr, -1);
        }
    }
    /* Hands the count to another owner, who takes it off again. */
    void Keep() { item = NULL; }
    SpBusyScope(const SpBusyScope &) = delete;
    SpBusyScope &operator=(const SpBusyScope &) = delete;
    SyncItem *item;
    int *countPtr;
};

/* Lock or unlock an exclusive ('m') or recursive ('r') item; 0 for other kinds. */
int SpMutexLock(MutexItem *item);
int SpMutexUnlock(MutexItem *item);

/* As SpMutexUnlock, but only when thread holds the mutex. */
int SpMutexUnlockHeld(MutexItem *item, Tcl_ThreadId thread);

/* The item's mutex record, or NULL while it was never locked. */
SpMutexHead *SpMutexItemRecord(MutexItem *item);

/* ---- commands (commands.cpp) ------------------------------------------ */

int SpMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpRwMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpCondvObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpEvalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#endif /* LANYX_SYNC_SYNCINT_H */
