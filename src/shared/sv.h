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

/* Modes of Sv_PutContainer: anything but 0 and 1 means the command failed. */
enum {
    SV_VALUE_SAME = 0,
    SV_VALUE_CHANGED = 1,       /* write the value through to a bound back-end */
    SV_COMMAND_FAILED = -1,
};

constexpr int SV_BUCKET_COUNT = 31;
constexpr int SV_CONTAINER_BLOCK = 100;

struct Container;

/* The cache line size assumed for keeping apart what different threads write. */
constexpr size_t SV_CACHE_LINE = 64;
/* Unused blocks kept after each bucket's lock; see SvStoreCreate. */
constexpr int SV_LOCK_SPACERS = 3;

/*
 * One bucket. Each starts a cache line of its own, and no two buckets share
 * one, so that threads working in different buckets never write to the
 * same line (the free list changes with every new or removed element).
 */
struct alignas(SV_CACHE_LINE) StoreBucket {
    Sp_RecursiveMutex bucketLock;   /* made with the bucket, before any other thread sees it */
    Tcl_HashTable arrayTable;       /* array name -> SharedArray */
    Tcl_HashTable handleTable;      /* Container address -> (unused), for object handles */
    Container *freeContainers;      /* linked through nextFree */
    char *lockSpacers[SV_LOCK_SPACERS]; /* owned (Tcl_Alloc); never used */
    Container *blocks;              /* first containers of the blocks, through nextBlock */
    Tcl_WideUInt nextVersion;       /* the last version given to an element (Container) */
};

struct SharedArray {
    char *boundAddress;             /* owned (Tcl_Alloc); the bind handle, or NULL */
    StoreBackend *backend;          /* owned private copy while bound, else NULL */
    const SvPsStoreHooks *hooks;    /* the bound kind's optional operations, or NULL */
    StoreBucket *bucket;
    Tcl_HashEntry *nameEntry;       /* in bucket->arrayTable; value points back here */
    Tcl_HashTable elements;         /* key -> Container */
};

struct Container {
    StoreBucket *bucket;            /* the bucket whose free list it came from; fixed */
    SharedArray *array;             /* NULL while free */
    Tcl_HashEntry *keyEntry;        /* in array->elements; value points back here */
    Tcl_HashEntry *handleEntry;     /* in bucket->handleTable, or NULL */
    Tcl_Obj *value;                 /* one reference held; never seen by an interpreter */
    Container *blockStart;          /* on the first container of a block: itself */
    Container *nextBlock;           /* on the first container of a block: the next block */
    Container *nextFree;
    int hideDotNames;               /* set by tsv::object through a handle; read by names */
    /*
     * Handle commands (in any interpreter) whose client data is this
     * container. A removed element's container goes back to the free list
     * only when this is 0: until then its address, which the handles are
     * named after, keeps standing for the removed element, and every handle
     * keeps reporting "key has been deleted" instead of reaching a later
     * element. In between the container is retired: not live, not free.
     */
    int handleCommands;
    /*
     * Given anew, from the bucket's counter, when the element is made and
     * whenever a change to it is committed (SvReleaseContainer with
     * SV_VALUE_CHANGED): a command that runs scripts under the lock (the
     * variable traces of tsv::pop) sees by it whether they changed or
     * replaced the element meanwhile. Never reused within a bucket.
     */
    Tcl_WideUInt version;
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
 * not-a-shared-array message appended to the result.
 */
SharedArray *SvLockArray(Tcl_Interp *interp, const char *name, int flags);
void SvUnlockArray(SharedArray *array);
/*
 * Caller holds the bucket lock. NULL when neither memory nor back-end has key
 * and SV_CREATE_ELEMENT is not given. *createdPtr, when given, tells whether
 * the element was just made with an empty value (not found anywhere).
 */
Container *SvAcquireContainer(SharedArray *array, const char *key, int flags,
        bool *createdPtr = NULL);
/* Caller holds the bucket lock and keeps it. Writes through on SV_VALUE_CHANGED. */
int SvReleaseContainer(Tcl_Interp *interp, Container *container, int mode);
/*
 * Remove an element, all elements, or the whole array. Caller holds the
 * bucket lock. A back-end that refuses a delete leaves the element whole (in
 * memory and in the back-end) and gives TCL_ERROR with no message.
 */
int SvDeleteContainer(Container *container);
/*
 * SvDeleteContainer in its two steps, for a command that does something in
 * between: the bound back-end's delete (TCL_ERROR and nothing changed when it
 * refuses), then the removal from memory, which cannot fail.
 */
int SvDeleteStoredKey(Container *container);
void SvForgetContainer(Container *container);
/*
 * Counts a handle command made for, or deleted from, container; the last
 * deleted one of a removed element gives the container back to the free
 * list. Caller holds the bucket lock.
 */
void SvHandleCommandCount(Container *container, int delta);
int SvFlushArray(SharedArray *array);
int SvDeleteArray(SharedArray *array);

/*
 * The element addressed by a command: through an object handle when
 * *containerPtr is set, else by objv[1] (array) and objv[2] (key). TCL_OK:
 * *containerPtr is the element, its bucket is locked, *offsetPtr is the index
 * of the first word after the element. TCL_BREAK: missing, message in the
 * result. TCL_ERROR: fewer than three words.
 */
int Sv_GetContainer(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
        Container **containerPtr, int *offsetPtr, int flags);
/*
 * Sv_GetContainer with two extras: quiet leaves no message for a missing
 * array, element or deleted handle; *createdPtr (when given) tells whether
 * SV_CREATE_ELEMENT made the element just now. Deciding "new" from this
 * flag, taken under the same lock as the work, keeps two threads that both
 * find an element missing from both treating it as new.
 */
int SvLookupContainer(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
        Container **containerPtr, int *offsetPtr, int flags, bool quiet, bool *createdPtr);
/* SvReleaseContainer, then releases the bucket lock once. */
int Sv_PutContainer(Tcl_Interp *interp, Container *container, int mode);

/* ---- error messages and their codes (errorcodes.cpp) ------------------ */

/*
 * Each leaves its message (set, or appended as the command appends it) and
 * the error code LANYX TSV|KEYL|STORE detail names... in interp; see
 * doc/tsv.n. array arguments are locked by the caller.
 */
void SvNoKeyMessage(Tcl_Interp *interp, const char *array, const char *key);
void SvErrorNoArray(Tcl_Interp *interp, const char *name);
void SvErrorDeleted(Tcl_Interp *interp, const char *handle);
void SvErrorKeyExists(Tcl_Interp *interp, SharedArray *array, const char *key);
void SvErrorBadIndex(Tcl_Interp *interp, const char *text, bool looksOctal);
void SvErrorIndexRange(Tcl_Interp *interp, const char *index, bool doesntHave);
void SvErrorBadHandleCommand(Tcl_Interp *interp, const char *word);
void SvErrorOddList(Tcl_Interp *interp, const char *name);
void SvKeylNotFound(Tcl_Interp *interp, const char *path);
void SvErrorBackend(Tcl_Interp *interp, SharedArray *array);
void SvErrorBackendRefused(Tcl_Interp *interp, const char *name);
void SvErrorBound(Tcl_Interp *interp, const char *name, bool bound);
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

/*
 * Holds the bucket lock that SvLockArray left held, until the scope ends or
 * Release hands it back.
 */
struct SvBucketGuard {
    explicit SvBucketGuard(StoreBucket *b) : bucket(b) {}
    ~SvBucketGuard() { Release(); }
    void Release()
    {
        if (bucket != NULL) {
            Sp_RecursiveMutexUnlock(&bucket->bucketLock);
            bucket = NULL;
        }
    }
    SvBucketGuard(const SvBucketGuard &) = delete;
    SvBucketGuard &operator=(const SvBucketGuard &) = delete;
    StoreBucket *bucket;
};

/*
 * Holds the element lock that Sv_GetContainer left held. Put ends the command
 * through Sv_PutContainer; leaving the scope without Put only unlocks.
 */
struct SvElementGuard {
    SvElementGuard(Tcl_Interp *i, Container *c) : interp(i), container(c) {}
    ~SvElementGuard()
    {
        if (container != NULL) {
            Sp_RecursiveMutexUnlock(&container->bucket->bucketLock);
        }
    }
    int Put(int mode)
    {
        Container *c = container;
        container = NULL;
        return Sv_PutContainer(interp, c, mode);
    }
    SvElementGuard(const SvElementGuard &) = delete;
    SvElementGuard &operator=(const SvElementGuard &) = delete;
    Tcl_Interp *interp;
    Container *container;
};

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
typedef int (SvElementBody)(Tcl_Interp *interp, SvElementGuard &held, int objc,
        Tcl_Obj *const objv[], int off);
struct SvElementCommand {
    const char *name;
    int flags;
    int minWords;
    int maxWords;
    bool pairs;
    const char *usage;
    SvElementBody *body;
};

/* Registers "tsv::" + row->name for row (static storage), like Sv_RegisterCommand. */
void Sv_RegisterElementCommand(const SvElementCommand *row);

/* Registers the keyed-list commands and the keyed list duplicator, once per process. */
void Sv_RegisterKeylistCommands();

/*
 * Handlers of the core commands. Each accepts a call by its tsv:: name (NULL
 * client data; words array key ...) and through an object handle (the
 * element's Container as client data; words handle command ...).
 */
int SvSetObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvUnsetObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvGetObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvIncrObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvExistsObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvAppendObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvNamesObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvPopObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
int SvMoveObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);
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
