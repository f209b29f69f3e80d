/*
 * syncInt.h --
 *
 *	Records and functions shared by the files of the synchronisation
 *	subsystem: the mutex records behind the handles of primitives.h, the
 *	handle registry and its items, and the command handlers. Nothing outside
 *	src/sync includes this header.
 *
 *	Lock order inside the subsystem (each arrow: the left one may be held
 *	while the right one is taken; never the other way round):
 *	    bucket lock -> a record's guard
 *	    condition item's condLock -> a record's guard
 *	    condition bucket lock -> condLock
 *	A record's guard and spInitMutex are leaf locks.
 */

#ifndef LANYX_SYNC_SYNCINT_H
#define LANYX_SYNC_SYNCINT_H

#include "lanyx.h"
#include "sync/primitives.h"

/* ---- mutex records (primitives.cpp) ---------------------------------- */

/*
 * The start that all three records share, so that one test serves them all.
 * holdCount: exclusive 0 free / 1 locked; recursive: the holder's depth;
 * read-write: -1 write-locked, 0 free, n > 0 read locks held.
 * holder: the holding thread (read-write: the writer only), else 0.
 * Every field of a record is read and written under its guard.
 */
struct SpMutexHead {
    int holdCount;
    Tcl_Mutex guard;
    Tcl_ThreadId holder;
};

/*
 * The exclusive kind's blocking lock is holdCount itself, under guard:
 * lockers wait on freeCond until it is 0. Unlike an operating-system mutex,
 * this lock may be released by any thread, not only by the one that took it.
 */
struct SpExclusiveRecord {
    SpMutexHead head;
    Tcl_Condition freeCond;
};

struct SpRecursiveRecord {
    SpMutexHead head;
    Tcl_Condition freeCond;     /* threads waiting for another's holder to let go */
};

/* One thread's read locks on a read-write mutex. */
struct SpReaderSlot {
    Tcl_ThreadId thread;
    int count;
};

struct SpReadWriteRecord {
    SpMutexHead head;
    int readersWaiting;
    int writersWaiting;
    Tcl_Condition readerCond;
    Tcl_Condition writerCond;
    /*
     * Who holds the read locks, so that a reader asking for the write lock
     * is refused instead of waiting for itself. The counts add up to
     * holdCount while read-locked. Tcl_Alloc'ed, freed by Finalize.
     */
    SpReaderSlot *readers;
    int numReaders;
    int readerSlots;
};

namespace sp {
/*
 * Serialises the creation of mutex records, the handle counter and the
 * registry's once-only set-up. Never held together with another lock.
 */
extern Tcl_Mutex initMutex;
}

/*
 * 1 if record is not null, is locked, and (when thread is not 0) thread is
 * its holder; else 0. A read-locked read-write mutex has no holder.
 * Locks: takes the record's guard.
 */
int AnyMutexIsLocked(SpMutexHead *record, Tcl_ThreadId thread);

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
    Tcl_Mutex lock;             /* guards handles and the refCount of its items */
    Tcl_Condition cond;         /* notified whenever a reference is given back */
    Tcl_HashTable handles;      /* handle text -> item */
};

/* The start of every registered item. */
struct SyncItem {
    int refCount;               /* threads using the item now; under the bucket lock */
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
    int busy;
};

struct CondItem {
    SyncItem item;
    MutexItem *waitMutex;       /* the mutex of the waits in progress, else NULL */
    Tcl_Condition condition;    /* zero until first waited on */
    /*
     * condLock guards the fields below and waitMutex; waits sleep on
     * condition with it. generation counts notifies, so that a waiter tells
     * a notify from a spurious wake-up.
     */
    Tcl_Mutex condLock;
    int numWaiters;
    unsigned long generation;
};

namespace sp {
/* The next handle number. Under initMutex; wide, so it never wraps. */
extern unsigned long long idcounter;
}

Tcl_Obj *GetName(char kind);
SyncBucket *GetBucket(int selector, const char *name, int len);
void AddAnyItem(int selector, const char *name, int len, SyncItem *item);
SyncItem *GetAnyItem(int selector, const char *name, int len);
void PutAnyItem(SyncItem *item);
SyncItem *RemoveAnyItem(int selector, const char *name, int len);
int RemoveMutex(const char *name, int len);

/*
 * Outcomes of SpRemoveIdleItem. Removal of an item that no command is using
 * for long: it waits for short uses to end with the item still registered,
 * and removes it only while nothing uses it.
 */
enum SpRemoveResult : int { SP_REMOVE_NONE = -1, SP_REMOVE_BUSY = 0, SP_REMOVE_DONE = 1 };
SpRemoveResult SpRemoveIdleItem(int selector, const char *name, int len,
        int (*isBusy)(SyncItem *item), SyncItem **itemPtr);

/* Raise or lower a mutex item's busy count. Locks: the item's bucket lock. */
void SpMutexItemBusy(MutexItem *item, int delta);

/* Lock or unlock an exclusive ('m') or recursive ('r') item; 0 for other kinds. */
int SpMutexLock(MutexItem *item);
int SpMutexUnlock(MutexItem *item);

/* The item's mutex record, or NULL while it was never locked. */
SpMutexHead *SpMutexItemRecord(MutexItem *item);

/* ---- commands (commands.cpp) ------------------------------------------ */

int SpMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpRwMutexObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpCondvObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SpEvalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#endif /* LANYX_SYNC_SYNCINT_H */
