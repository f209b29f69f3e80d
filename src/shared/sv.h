/*
 * sv.h --
 *
 *	The shared-variable subsystem: the process-wide store of shared arrays,
 *	thread-safe copying of values, and the command framework that the tsv::
 *	command groups (core, list, keyed-list, array) are built on.
 *
 *	Lock discipline: every array lives in one of SV_BUCKET_COUNT buckets,
 *	chosen by SvBucketIndex of its name. A bucket's recursive bucketLock
 *	guards the bucket's tables and free list and everything reachable from its
 *	arrays (elements, containers, values, back-end calls). A command holds one
 *	bucket lock from its look-up to its return. svMutex guards the
 *	registration lists. Where these sit in the package's lock order: see
 *	lanyxLock.h.
 *
 *	Checking it: all bucket locks are one capability for Clang's analysis,
 *	svBucketLocks, and every field they guard is LANYX_GUARDED_BY it. The
 *	analysis cannot tell one bucket from another; what it checks is that
 *	nothing of the store is touched outside a bucket lock, and that no
 *	function of the package takes a second bucket lock while it holds one
 *	(two are held together only by scripts nesting tsv::lock). Commands
 *	reach the store only through the scoped holds below (SvHeldElement,
 *	SvHeldArray, SvHeldBucket): a container pointer is had only from a held
 *	element, and the store functions that work on one require the
 *	capability instead of saying "caller holds the bucket lock".
 */

#ifndef LANYX_SV_H
#define LANYX_SV_H

#include <string_view>

#include "lanyx.h"
#include "subsystems.h"
#include "sync/primitives.h"
#include "shared/psstore.h"

/* ---- the store ---------------------------------------------------------- */

enum {
    SV_CREATE_ARRAY = 1,        /* create the array when it does not exist */
    SV_NO_MESSAGE = 2,          /* leave no message when the array does not exist */
    SV_CREATE_ELEMENT = 4,      /* create a missing element with an empty value */
};

/* Modes of SvHeldElement::Put: anything but 0 and 1 means the command failed. */
enum {
    SV_VALUE_SAME = 0,
    SV_VALUE_CHANGED = 1,       /* write the value through to a bound back-end */
    SV_COMMAND_FAILED = -1,
};

constexpr int SV_BUCKET_COUNT = 31;
constexpr int SV_CONTAINER_BLOCK = 100;

struct Container;

/*
 * The one capability that stands for "a bucket lock" in the analysis. It has
 * no state and no code: the real locks are the buckets' SvBucketLocks, whose
 * Lock and Unlock acquire and release it.
 */
struct LANYX_CAPABILITY("bucket lock") SvBucketCapability {};
extern SvBucketCapability svBucketLocks;

/*
 * A bucket's lock: recursive (tsv::lock holds it for its script, and every
 * tsv:: command the script runs on an array of the bucket locks it again),
 * and made for contention: a thread that finds it taken watches it for a
 * while (the spin of spin.h, adaptive per thread) and only then sleeps. A
 * plain mutex sleeps at once, and every hand-off then goes through the
 * kernel: threads sharing one element would do less together than one
 * alone. The lock is never handed to a sleeper: whoever comes first when
 * it is let go takes it, so that woken threads form no convoy behind each
 * other.
 *
 * state is 0 free, 1 taken, 2 taken with threads perhaps asleep (the one
 * that lets go then wakes them); it is the lock itself, changed atomically.
 * holder and depth are the holding thread's, written by it alone. Sleepers
 * wait on parked under parkMutex, which nothing else is taken under; a
 * process exit wakes them and they never return (SpWait, primitives.h).
 * A zero-filled SvBucketLock is an unlocked lock; Create readies it before
 * other threads see it.
 */
struct SvBucketLock {
    /* (The analysis is told what Lock and Unlock do; their bodies are the lock itself.) */
    void Lock() LANYX_ACQUIRE(svBucketLocks) LANYX_NO_THREAD_SAFETY_ANALYSIS
    {
        Tcl_ThreadId self = Tcl_GetCurrentThread();
        if (__atomic_load_n(&holder, __ATOMIC_RELAXED) == self) {
            depth++;
            return;
        }
        unsigned expected = 0;
        if (!__atomic_compare_exchange_n(&state, &expected, 1, false, __ATOMIC_ACQUIRE,
                    __ATOMIC_RELAXED)) {
            LockContended();
        }
        __atomic_store_n(&holder, self, __ATOMIC_RELAXED);
        depth = 1;
    }
    void Unlock() LANYX_RELEASE(svBucketLocks) LANYX_NO_THREAD_SAFETY_ANALYSIS
    {
        if (--depth > 0) {
            return;
        }
        __atomic_store_n(&holder, (Tcl_ThreadId)0, __ATOMIC_RELAXED);
        if (__atomic_exchange_n(&state, 0, __ATOMIC_RELEASE) == 2) {
            WakeParked();
        }
    }
    /*
     * Lets Tcl make the sleepers' mutex now, while no other thread can see
     * the lock: Tcl makes a mutex on its first use, and two threads must not
     * meet there (see LxMutex::Create).
     */
    void Create();
    /* Held by any thread (teardown only). */
    bool IsLocked() const { return __atomic_load_n(&state, __ATOMIC_ACQUIRE) != 0; }
    /* Held by thread, at any depth. */
    bool IsHeldBy(Tcl_ThreadId thread) const
    {
        return __atomic_load_n(&holder, __ATOMIC_RELAXED) == thread;
    }
    /* Gives back every hold of thread (an exit inside tsv::lock). */
    void ReleaseAllHeldBy(Tcl_ThreadId thread);
    /* Frees what the lock made; no thread may hold or want it. */
    void Finalize();

    unsigned state;
    int depth;
    Tcl_ThreadId holder;
    LxMutex parkMutex;
    /* Waited on with parkMutex only, through SpWait (which a process exit wakes). */
    LxCondition parked LANYX_GUARDED_BY(parkMutex);
    SpWakeable wake;            /* linked by Create, until Finalize */

private:
    void LockContended();
    void WakeParked();
};

/* The cache line size assumed for keeping apart what different threads write. */
constexpr size_t SV_CACHE_LINE = 64;

/*
 * One bucket. Each starts a cache line of its own, and no two buckets share
 * one, so that threads working in different buckets never write to the
 * same line (the free list changes with every new or removed element).
 */
struct alignas(SV_CACHE_LINE) StoreBucket {
    SvBucketLock bucketLock;        /* made with the bucket, before any other thread sees it */
    /* array name -> SharedArray */
    LxHashTable arrayTable LANYX_GUARDED_BY(svBucketLocks);
    /* Container address -> (unused), for object handles */
    LxHashTable handleTable LANYX_GUARDED_BY(svBucketLocks);
    /* linked through nextFree */
    Container *freeContainers LANYX_GUARDED_BY(svBucketLocks);
    /* first containers of the blocks, through nextBlock */
    Container *blocks LANYX_GUARDED_BY(svBucketLocks);
};

/* From the package allocator (LanyxAlloc); SvDeleteArray frees it. */
struct SharedArray {
    /* owned (Tcl_Alloc); the bind handle, or NULL */
    char *boundAddress LANYX_GUARDED_BY(svBucketLocks);
    /* owned private copy (Tcl_Alloc) while bound, else NULL */
    StoreBackend *backend LANYX_GUARDED_BY(svBucketLocks);
    /* the bound kind's optional operations, or NULL */
    const SvPsStoreHooks *hooks LANYX_GUARDED_BY(svBucketLocks);
    /* open SvBatchBegin brackets; 0 while unbound */
    int batchDepth LANYX_GUARDED_BY(svBucketLocks);
    StoreBucket *bucket;            /* fixed */
    /* in bucket->arrayTable; value points back here */
    Tcl_HashEntry *nameEntry LANYX_GUARDED_BY(svBucketLocks);
    /* key -> Container */
    LxHashTable elements LANYX_GUARDED_BY(svBucketLocks);
};

/*
 * One element. Containers come in blocks of SV_CONTAINER_BLOCK from the
 * package allocator (LanyxAlloc), kept by their bucket until the teardown.
 * Every field but bucket is under the bucket lock.
 */
struct Container {
    StoreBucket *bucket;            /* the bucket whose free list it came from; fixed */
    /* NULL while free */
    SharedArray *array LANYX_GUARDED_BY(svBucketLocks);
    /* in array->elements; value points back here */
    Tcl_HashEntry *keyEntry LANYX_GUARDED_BY(svBucketLocks);
    /* in bucket->handleTable, or NULL */
    Tcl_HashEntry *handleEntry LANYX_GUARDED_BY(svBucketLocks);
    /* one reference held; never seen by an interpreter */
    Tcl_Obj *value LANYX_GUARDED_BY(svBucketLocks);
    /* on the first container of a block: itself */
    Container *blockStart LANYX_GUARDED_BY(svBucketLocks);
    /* on the first container of a block: the next block */
    Container *nextBlock LANYX_GUARDED_BY(svBucketLocks);
    Container *nextFree LANYX_GUARDED_BY(svBucketLocks);
    /* set by tsv::object through a handle; read by names */
    int hideDotNames LANYX_GUARDED_BY(svBucketLocks);
    /*
     * Handle commands (in any interpreter) whose client data is this
     * container. A removed element's container goes back to the free list
     * only when this is 0: until then its address, which the handles are
     * named after, keeps standing for the removed element, and every handle
     * keeps reporting "key has been deleted" instead of reaching a later
     * element. In between the container is retired: not live, not free.
     */
    int handleCommands LANYX_GUARDED_BY(svBucketLocks);
    /*
     * Moved on when the element is made and whenever a change to it is
     * committed (SvCommitContainer with SV_VALUE_CHANGED): a command that
     * runs scripts under the lock (the variable traces of tsv::pop) sees by
     * it whether they changed or replaced the element meanwhile. Kept, not
     * reset, when the container is reused, so that a value never comes back
     * for one container. It lives in the container rather than the bucket so
     * that a change writes to no line of the bucket but the lock's.
     */
    Tcl_WideUInt version LANYX_GUARDED_BY(svBucketLocks);
};

/*
 * Bucket of an array name: h = 9h + b over the bytes after the first (as
 * signed chars) and once more for the terminating zero, in unsigned 32-bit
 * arithmetic, then h mod SV_BUCKET_COUNT.
 */
constexpr unsigned SvBucketIndex(std::string_view name)
{
    unsigned h = 0;
    if (name.empty()) {
        return 0;
    }
    for (size_t i = 1; i < name.size(); i++) {
        h = 9 * h + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(name[i])));
    }
    h = 9 * h;
    return h % SV_BUCKET_COUNT;
}

/* Process-wide state; svBuckets is set once by the first Sv_Init and cleared at exit. */
extern StoreBucket *svBuckets;      /* SV_BUCKET_COUNT of them, aligned to SV_CACHE_LINE */
extern LxMutex svMutex;
extern StoreBackend *svPsStore LANYX_GUARDED_BY(svMutex);   /* registered kinds, newest first */
/* The optional operations registered with kind (a record of svPsStore), or NULL. */
const SvPsStoreHooks *SvKindHooks(const StoreBackend *kind) LANYX_REQUIRES(svMutex);

/*
 * Finds (or with SV_CREATE_ARRAY creates) the array and returns it with its
 * bucket locked; NULL with no lock held and, unless SV_NO_MESSAGE, the
 * not-a-shared-array message appended to the result. Commands use
 * SvHeldArray, which calls this.
 */
SharedArray *SvLockArray(Tcl_Interp *interp, const char *name, int flags)
        LANYX_TRY_ACQUIRE(true, svBucketLocks);
void SvUnlockArray(SharedArray *array) LANYX_RELEASE(svBucketLocks);
/* The array called name, or NULL, found in its bucket, which the caller holds. */
SharedArray *SvArrayInHeldBucket(const char *name) LANYX_REQUIRES(svBucketLocks);
/*
 * NULL when neither memory nor back-end has key and SV_CREATE_ELEMENT is not
 * given. *createdPtr, when given, tells whether the element was just made
 * with an empty value (not found anywhere). With failedPtr, a key that the
 * bound store could not read (its readError says why) gives NULL too, and
 * *failedPtr the store's reason; else (the caller replaces the value) it
 * is taken as missing.
 */
Container *SvAcquireContainer(SharedArray *array, const char *key, int flags,
        bool *createdPtr = NULL, const char **failedPtr = NULL) LANYX_REQUIRES(svBucketLocks);
/*
 * Commits a command's work on an element, lock kept: on SV_VALUE_CHANGED
 * a new version and the write-through to a bound back-end.
 */
int SvCommitContainer(Tcl_Interp *interp, Container *container, int mode)
        LANYX_REQUIRES(svBucketLocks);
/*
 * Remove an element, all elements, or the whole array. A back-end that
 * refuses a delete leaves the element whole (in memory and in the back-end)
 * and gives TCL_ERROR with no message.
 */
int SvDeleteContainer(Container *container) LANYX_REQUIRES(svBucketLocks);
/*
 * SvDeleteContainer in its two steps, for a command that does something in
 * between: the bound back-end's delete (TCL_ERROR and nothing changed when it
 * refuses), then the removal from memory, which cannot fail.
 */
int SvDeleteStoredKey(Container *container) LANYX_REQUIRES(svBucketLocks);
void SvForgetContainer(Container *container) LANYX_REQUIRES(svBucketLocks);
/*
 * Counts a handle command made for, or deleted from, container; the last
 * deleted one of a removed element gives the container back to the free
 * list.
 */
void SvHandleCommandCount(Container *container, int delta) LANYX_REQUIRES(svBucketLocks);
int SvFlushArray(SharedArray *array) LANYX_REQUIRES(svBucketLocks);
int SvDeleteArray(SharedArray *array) LANYX_REQUIRES(svBucketLocks);

/*
 * The element a command addresses, held: the one way of a command to a
 * container. The constructor looks the element up, through an object handle
 * when handle (the command's client data) is set, else by objv[1] (array)
 * and objv[2] (key), and leaves:
 *   status TCL_OK: container is the element, its bucket is locked, off is
 *     the index of the first word after the element, created tells whether
 *     SV_CREATE_ELEMENT made it just now (decided under the same lock as
 *     the work, so that two threads that both find it missing do not both
 *     treat it as new);
 *   status TCL_BREAK: missing (the message in the result unless quiet),
 *     nothing locked; Find may look again with other flags;
 *   status TCL_ERROR: fewer than three words, or the bound store could not
 *     read the key (its reason in the result), nothing locked.
 * Put ends the command: SvCommitContainer, then the bucket lock is let go.
 * Leaving the scope without Put only lets go of the lock.
 *
 * Not movable: Clang's analysis follows a hold only within the scope that
 * made it, so the hold is made where it is used. For the analysis it holds
 * svBucketLocks for the whole scope; at run time only while a container is
 * held.
 */
class LANYX_SCOPED_CAPABILITY SvHeldElement {
public:
    SvHeldElement(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], ClientData handle,
            int flags, bool quiet = false) LANYX_ACQUIRE(svBucketLocks);
    ~SvHeldElement() LANYX_RELEASE();
    /* Looks again after a miss (status TCL_BREAK); returns the new status. */
    int Find(int flags, bool quiet = false);
    int Put(int mode);
    SvHeldElement(const SvHeldElement &) = delete;
    SvHeldElement &operator=(const SvHeldElement &) = delete;

    Tcl_Interp *const interp;
    int status;
    int off;
    bool created;
    Container *container;       /* NULL unless held */

private:
    int objc;
    Tcl_Obj *const *objv;
    Container *handle;
};

/*
 * An array held by name: the constructor is SvLockArray (array NULL when
 * missing, nothing locked). The hold is on the array's bucket, so it stays
 * right when the array is removed meanwhile (by SvDeleteArray, or by a
 * tsv::lock script). Find looks again after a miss; Release lets go early.
 */
class LANYX_SCOPED_CAPABILITY SvHeldArray {
public:
    SvHeldArray(Tcl_Interp *interp, const char *name, int flags) LANYX_ACQUIRE(svBucketLocks);
    ~SvHeldArray() LANYX_RELEASE();
    SharedArray *Find(int flags);
    void Release() LANYX_RELEASE();
    SvHeldArray(const SvHeldArray &) = delete;
    SvHeldArray &operator=(const SvHeldArray &) = delete;

    SharedArray *array;

private:
    Tcl_Interp *interp;
    const char *name;
    StoreBucket *bucket;        /* locked, or NULL */
};

/* One bucket held for one scope, for the walks over all buckets. */
class LANYX_SCOPED_CAPABILITY SvHeldBucket {
public:
    explicit SvHeldBucket(StoreBucket *b) LANYX_ACQUIRE(svBucketLocks) : bucket(b)
    {
        bucket->bucketLock.Lock();
    }
    ~SvHeldBucket() LANYX_RELEASE() { bucket->bucketLock.Unlock(); }
    SvHeldBucket(const SvHeldBucket &) = delete;
    SvHeldBucket &operator=(const SvHeldBucket &) = delete;

private:
    StoreBucket *bucket;
};

/* ---- error messages and their codes (errorcodes.cpp) ------------------ */

/*
 * Each leaves its message (set, or appended as the command appends it) and
 * the error code LANYX TSV|KEYL|STORE detail names... in interp; see
 * doc/tsv.n. array arguments are locked by the caller.
 */
void SvNoKeyMessage(Tcl_Interp *interp, const char *array, const char *key);
void SvErrorNoArray(Tcl_Interp *interp, const char *name);
void SvErrorDeleted(Tcl_Interp *interp, const char *handle);
void SvErrorKeyExists(Tcl_Interp *interp, SharedArray *array, const char *key)
        LANYX_REQUIRES(svBucketLocks);
void SvErrorBadIndex(Tcl_Interp *interp, const char *text, bool looksOctal);
void SvErrorIndexRange(Tcl_Interp *interp, const char *index, bool doesntHave);
void SvErrorBadHandleCommand(Tcl_Interp *interp, const char *word);
void SvErrorOddList(Tcl_Interp *interp, const char *name);
void SvKeylNotFound(Tcl_Interp *interp, const char *path);
void SvErrorBackend(Tcl_Interp *interp, SharedArray *array) LANYX_REQUIRES(svBucketLocks);
void SvErrorBackendRefused(Tcl_Interp *interp, const char *name);
void SvErrorBound(Tcl_Interp *interp, const char *name, bool bound);
/*
 * Batches of write-throughs (see beginBatch in psstore.h). SvBatchBegin:
 * true when the array's back-end now batches (nested brackets count), so
 * that SvBatchEnd must follow, with the bucket lock still held; SvBatchEnd
 * stores the batch when the outermost bracket closes and returns rc, or
 * TCL_ERROR with the back-end's text when rc was TCL_OK and it refused.
 * A bracket that the array's unbinding closed meanwhile is left alone.
 */
bool SvBatchBegin(SharedArray *array) LANYX_REQUIRES(svBucketLocks);
int SvBatchEnd(Tcl_Interp *interp, SharedArray *array, int rc) LANYX_REQUIRES(svBucketLocks);
/*
 * Writes-through whose acknowledgement a back-end left for later (see
 * waitWrites in psstore.h): SvNoteWrite marks this thread as owing the
 * wait, SvWaitWrites waits (when owed) and returns rc, or TCL_ERROR with
 * the back-end's text when rc was TCL_OK and a write was refused. Every
 * tsv:: command ends with SvWaitWrites after it let go of its bucket lock.
 */
void SvNoteWrite(SharedArray *array) LANYX_REQUIRES(svBucketLocks);
int SvWaitWrites(Tcl_Interp *interp, int rc);

/* reason: why, when the back-end said (NULL or "": the message ends at the handle). */
void SvErrorOpenStore(Tcl_Interp *interp, const char *handle, const char *reason = NULL);

/*
 * Creates the buckets once per process and then registers atExit as an exit
 * handler. Locks: bucketsMutex.
 */
void SvStoreCreate(Tcl_ExitProc *atExit);
/*
 * Tears the store down at exit: false (nothing changed) while another
 * thread holds a bucket lock; else gives back every hold of the calling
 * thread (an exit inside tsv::lock), removes everything and returns true.
 * Locks: bucketsMutex.
 */
bool SvStoreTeardown();

/* ---- copying ------------------------------------------------------------ */

/*
 * Fills copy's type and internal representation from source, sharing
 * nothing; values inside source are copied with Sv_DuplicateObj. A copy so
 * made for a value nested deeply may be completed only after the duplicator
 * has returned (see Sv_DuplicateObj): store it, but do not read it.
 */
typedef void (SvDuplicateProc)(Tcl_Obj *source, Tcl_Obj *copy);

/*
 * A new object (reference count 0) that has no part in common with source.
 * Values nested to any depth are copied without deep recursion: nested
 * copies beyond a depth are queued and made before the outermost call
 * returns.
 */
Tcl_Obj *Sv_DuplicateObj(Tcl_Obj *source);
/* Registers a thread-safe duplicator for a type whose value holds objects. */
void Sv_RegisterObjType(const Tcl_ObjType *type, SvDuplicateProc *duplicator);

/* Tcl's shared empty string; captured when the store is created. */
extern char *Sv_tclEmptyStringRep;
/* Learns Tcl's plain value types; called by Sv_Init. */
void SvCaptureObjTypes();
/* Frees the duplicator registrations; caller holds svMutex. */
void SvFreeObjTypes();

/* ---- the command framework --------------------------------------------- */

/* Registers "tsv::NAME" for every interpreter that initialises the package. */
void Sv_RegisterCommand(const char *name, Tcl_ObjCmdProc *handler);

/*
 * A command that works on one element, described by a row: "tsv::NAME
 * array key word..." or "HANDLE NAME word...". The one dispatcher
 * (SvRunElementCommand) looks the element up with flags, holds its bucket
 * lock, checks that the words after the element number at least minWords,
 * at most maxWords (-1: any) and, with pairs, an even count, and else leaves
 * Tcl's wrong-number-of-arguments message with usage. Then body runs with
 * the lock held (held.container is the element; off indexes the first word
 * after it) and ends the command through held.Put.
 */
typedef int (SvElementBody)(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off);
/* Every body is declared with this: it runs with the element's bucket held. */
#define SV_ELEMENT_BODY LANYX_REQUIRES(svBucketLocks)
/*
 * What the dispatcher does when the element is missing (the look-up's
 * TCL_BREAK): fail the command with the look-up's message, the default; run
 * the body all the same, the message in the result (RUNS) or none (QUIET).
 */
enum : int { SV_MISSING_FAILS = 0, SV_MISSING_RUNS, SV_MISSING_QUIET };
struct SvElementCommand {
    const char *name;
    int flags;
    int minWords;
    int maxWords;
    bool pairs;
    const char *usage;
    SvElementBody *body;
    int missing = SV_MISSING_FAILS;     /* SV_MISSING_* */
};

/* Registers "tsv::" + row->name for row (static storage), like Sv_RegisterCommand. */
void Sv_RegisterElementCommand(const SvElementCommand *row);

/* Registers the keyed-list commands and the keyed list duplicator, once per process. */
void Sv_RegisterKeylistCommands();

/*
 * The core element commands get, exists, append, pop and move
 * (core_cmds.cpp): element-command rows, registered by Sv_Init's once-only
 * set-up.
 */
void SvRegisterCoreElementCommands();

/*
 * Handlers of the other core commands. Each accepts a call by its tsv::
 * name (NULL client data; words array key ...) and through an object handle
 * (the element's Container as client data; words handle command ...).
 */
int SvSetObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvIncrObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvUnsetObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvNamesObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvLockObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvArrayObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);

/* Registers, once per process, the list commands and the list duplicator. */
void Sv_RegisterListCommands();

/*
 * Parses a list index: an integer, "end" (also "e", "en") meaning endValue,
 * or "end-N". TCL_ERROR with the bad-index message when interp is given.
 */
int SvGetIntForIndex(Tcl_Interp *interp, Tcl_Obj *index, int endValue, int *result);

#endif /* LANYX_SV_H */
