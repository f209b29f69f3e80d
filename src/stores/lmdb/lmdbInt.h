/*
 * lmdbInt.h --
 *
 *	Internals of the Lanyxlmdb package, the persistent-store back-end kind
 *	"lmdb": shared arrays written through to an LMDB environment.
 *
 *	Files: address.cpp parses "DIR?key=value&..." into an LmAddress;
 *	env.cpp keeps the process's open environments (one per directory, as
 *	LMDB requires), their transaction gate and the growth of the map;
 *	store.cpp is the StoreBackend record's operations and the mapping of
 *	array keys to LMDB keys; check.cpp looks over a data file's pages when
 *	it is first opened; dir.cpp names directories; init.cpp registers the
 *	kind with Lanyx.
 *
 *	Lock order: Lanyx's locks (a bucket lock, svMutex) may be held when any
 *	function here is called; then lmEnvMutex; then lmWakeMutex (env.cpp);
 *	then an environment's commitMutex or its gateMutex, never both
 *	(commitMutex is let go while a transaction commits). No function here calls back into Lanyx or into Tcl scripts,
 *	and no LMDB transaction is left open when a function returns.
 *
 *	The mutexes are Lanyx's LxMutex and its guard TclMutexGuard
 *	(core/lanyxLock.h): header-only, calling nothing but Tcl's own mutex
 *	and condition functions through this package's stubs table, so this
 *	library links nothing of Lanyx.
 *
 *	Memory: every record and string here comes from Tcl_Alloc and goes back
 *	with Tcl_Free; the owner is named at each record.
 */

#ifndef LANYX_LMDB_INT_H
#define LANYX_LMDB_INT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <lmdb.h>
#include <tcl.h>

#include "core/lanyxLock.h"
#include "shared/psstore.h"

/* The length type of the back-end operations. */
typedef SvPsLength LmLength;

/* How commits reach the disk (environment-wide in LMDB). */
enum LmSync { LM_SYNC_FULL, LM_SYNC_NOMETA, LM_SYNC_NONE };

/* A parsed address; LmAddressFree releases its strings. */
struct LmAddress {
    char *dir;              /* Tcl_Alloc; the environment's directory as given */
    char *dbName;           /* Tcl_Alloc, or NULL for the main database */
    LmSync sync;
    bool readOnly;
    size_t mapSize;         /* first map size; 0: the default */
    size_t maxSize;         /* limit of the map's growth; 0: none */
    unsigned maxDbs;
};

/* Parses address; false (nothing to free) when it is malformed. */
bool LmAddressParse(const char *address, LmAddress *out);
void LmAddressFree(LmAddress *address);

struct LmRequest;           /* a commit request (store.cpp) */

/*
 * LMDB's data file as this build of LMDB lays it out (format version 1;
 * mdb.c keeps it private), read by the checks of env.cpp and check.cpp. A
 * word is a size_t, as LMDB's page numbers and counts are. A page starts
 * with its number (a word), 2 bytes, its flags and the lower and upper
 * bounds of its free space (2 bytes each; an overflow page keeps the count
 * of its pages where the bounds are). Pages 0 and 1 are meta pages: after
 * the header, magic and version (4 bytes each), an address and the map
 * size (a word each), the records of the free-page database and the main
 * one, the last page in use and the id of the transaction that wrote it.
 * A database record is 4 bytes (the page size, in the free-page database's
 * record of a meta page), flags, depth (2 bytes each), four counts and the
 * root page (a word each).
 */
constexpr size_t lmWord = sizeof(size_t);
static_assert(sizeof(void *) == sizeof(size_t), "LMDB's layout is read with one word size");
constexpr size_t lmPageHeader = lmWord + 8;
constexpr size_t lmPageFlagsAt = lmWord + 2;
constexpr size_t lmPageLowerAt = lmWord + 4;
constexpr size_t lmPageUpperAt = lmWord + 6;
constexpr size_t lmMetaMagicAt = lmPageHeader;
constexpr uint32_t lmMetaMagic = 0xBEEFC0DE;
constexpr size_t lmMetaDbsAt = lmPageHeader + 8 + 2 * lmWord;
constexpr size_t lmDbBytes = 8 + 5 * lmWord;
constexpr size_t lmDbFlagsAt = 4;
constexpr size_t lmDbDepthAt = 6;
constexpr size_t lmDbRootAt = 8 + 4 * lmWord;
constexpr size_t lmMetaPageSizeAt = lmMetaDbsAt;
constexpr size_t lmMetaLastPageAt = lmMetaDbsAt + 2 * lmDbBytes;
constexpr size_t lmMetaTxnAt = lmMetaLastPageAt + lmWord;
constexpr size_t lmMetaBytes = lmMetaTxnAt + lmWord;

/* Opens dir's data.mdb for reading bytes, or NULL when it cannot (check.cpp). */
Tcl_Channel LmOpenDataFile(const char *dir);

/* The registry's mutex (env.cpp): the open environments, their reference
 * counts and the databases claimed in them. */
extern LxMutex lmEnvMutex;

/*
 * One open LMDB environment of this process, shared by every store bound
 * into its directory. Owned by the registry of env.cpp; freed by the
 * LmEnvRelease that drops the last reference.
 *
 * The gate: LMDB may change the map size only while no transaction of the
 * process is open. Every transaction runs between LmGateEnter and
 * LmGateLeave; LmEnvGrow and LmEnvAdopt wait until none is open and keep
 * new ones out meanwhile.
 */
struct LmEnv {
    MDB_env *env;
    char *key;              /* Tcl_Alloc; registry key (LmDirKey) */
    char *path;             /* Tcl_Alloc; the directory as first opened */
    int refCount LANYX_GUARDED_BY(lmEnvMutex);
    LmSync sync;            /* fixed at open */
    bool readOnly;          /* fixed at open */
    size_t maxSize;         /* fixed at open; 0: no limit */
    size_t firstMapSize;    /* mapsize= of the opening bind; 0: none given */
    unsigned maxDbs;        /* maxdbs= of the opening bind */
    size_t pageSize;
    unsigned maxKey;        /* mdb_env_get_maxkeysize */
    /* Database name ("" for the main one) -> NULL. */
    LxHashTable dbsInUse LANYX_GUARDED_BY(lmEnvMutex);

    LxMutex gateMutex;
    LxCondition gateCond LANYX_GUARDED_BY(gateMutex);
    int activeTxns LANYX_GUARDED_BY(gateMutex);
    bool resizing LANYX_GUARDED_BY(gateMutex);
    /*
     * The map size in force: changed under gateMutex with the gate closed,
     * so read under gateMutex or inside the gate (no mutex: not annotated).
     */
    size_t mapSize;

    /*
     * The commit queue (store.cpp): writes wait here, in the order they
     * were handed over, for the one thread at a time that commits all the
     * waiting ones in one transaction. Tickets count the requests handed
     * over; those up to finished have been committed or refused.
     */
    LxMutex commitMutex;
    LxCondition commitCond LANYX_GUARDED_BY(commitMutex);  /* a commit ended */
    LxCondition gatherCond LANYX_GUARDED_BY(commitMutex);  /* a request came */
    LmRequest *queueHead LANYX_GUARDED_BY(commitMutex);
    LmRequest *queueTail LANYX_GUARDED_BY(commitMutex);
    bool committing LANYX_GUARDED_BY(commitMutex);
    bool gathering LANYX_GUARDED_BY(commitMutex);  /* the committer waits for more */
    int queued LANYX_GUARDED_BY(commitMutex);      /* requests in the queue */
    int expected LANYX_GUARDED_BY(commitMutex);    /* requests the next commit waits for */
    long long commitUs LANYX_GUARDED_BY(commitMutex); /* how long it took */
    long long commitStart LANYX_GUARDED_BY(commitMutex); /* when the one under way began */
    /* Copies of queued and finished for waiters that watch without the mutex. */
    std::atomic<int> queuedHint;
    std::atomic<uint64_t> finishedHint;
    uint64_t submitted LANYX_GUARDED_BY(commitMutex);
    uint64_t finished LANYX_GUARDED_BY(commitMutex);

    LmEnv *wakeNext;        /* in the list that the exit wakes (env.cpp); under its mutex */
};

/*
 * Opens (or finds) the environment of address->dir and claims its database
 * address->dbName for one store. On success returns the environment with a
 * reference taken and sets *dbiPtr; on failure returns NULL and writes the
 * reason (LMDB's or the system's) into error, LM_ERROR_SIZE bytes.
 * Locks: takes lmEnvMutex.
 */
#define LM_ERROR_SIZE 400
LmEnv *LmEnvAcquire(const LmAddress *address, MDB_dbi *dbiPtr, char *error);

/*
 * The identity of directory dir (dir.cpp), the same whatever path names it,
 * as text into key (keySize bytes); makes the directory first when make is
 * true and it is missing (its parent must exist). Returns false with the
 * system's reason in error (LM_ERROR_SIZE bytes) when dir cannot be made,
 * is missing or is not a directory.
 */
bool LmDirKey(const char *dir, bool make, char *key, size_t keySize, char *error);

/*
 * Checks the frame of the pages that the newest snapshot of env's data.mdb
 * reaches (check.cpp), before LMDB walks any of them: those of the main
 * database, with its keys' order, and of the named database whose LMDB
 * name is orderedDb (NULL: none), with its keys' order too; with every, also
 * those of every other database, whose order is not checked (it may be
 * their user's own). The opening of an environment checks every database
 * and the one its bind claims; a later claim, the claimed one. Returns false
 * with the damage described in error (LM_ERROR_SIZE bytes): "data.mdb is
 * damaged: ...".
 */
bool LmCheckTrees(MDB_env *env, const char *dir, size_t pageSize, bool every,
        const char *orderedDb, char *error);

/*
 * The check of one snapshot (check.cpp), whose meta record is meta (its
 * first lmMetaBytes), in the data file open as chan, fileSize bytes long, of
 * pages of pageSize bytes; every and orderedDb as for LmCheckTrees. The
 * caller keeps the snapshot's pages from being used again meanwhile.
 * Returns false with the damage in why (LM_WHY_SIZE bytes).
 */
#define LM_WHY_SIZE 200
bool LmCheckSnapshot(Tcl_Channel chan, size_t pageSize, long long fileSize,
        const unsigned char *meta, bool every, const char *orderedDb, char *why);

/* Gives back the claim of dbName and one reference; closes the environment
 * with its last one. Locks: takes lmEnvMutex. */
void LmEnvRelease(LmEnv *env, const char *dbName, bool claimed = true);

/* One reference more or less for a record that outlives its store's claim
 * (a commit request); the last LmEnvDrop closes the environment.
 * Locks: take lmEnvMutex. */
void LmEnvRetain(LmEnv *env);
void LmEnvDrop(LmEnv *env);

/* Brackets one transaction. Locks: take gateMutex for a moment. */
void LmGateEnter(LmEnv *env);
void LmGateLeave(LmEnv *env);

/*
 * Called after MDB_MAP_FULL with the map size that the failed transaction
 * saw and the bytes it wanted to add: grows the map (doubling, at least by
 * twice the need) unless another thread has grown it since. Returns 0, or
 * MDB_MAP_FULL when the limit of the address forbids it, or LMDB's error.
 * The caller has no transaction open. Locks: gateMutex, waiting for open
 * transactions to end.
 */
int LmEnvGrow(LmEnv *env, size_t seenSize, size_t need);

/* Called after MDB_MAP_RESIZED (another process grew the map): takes the
 * new size over. Same contract as LmEnvGrow. */
int LmEnvAdopt(LmEnv *env);

/*
 * Waking at process exit (env.cpp). Every wait on an environment's
 * conditions goes through LmSleep, which sleeps as LxCondition::Wait and returns
 * true with guard held again (after a notify, the timeout or a spurious
 * wake-up). Once the process is exiting, a thread other than the exit's own
 * does not return: it parks, guard let go, and the process's end takes it
 * away. With park false it returns false instead, guard held, so that the
 * caller can undo what others would wait for, and then calls LmPark, which
 * lets go of guard and parks. LmInstallExitHandler registers the handler
 * that wakes the sleepers; called once, by the package's first load.
 */
bool LmSleep(LxMutex *guard, LxCondition &cond, const Tcl_Time *timeout, bool park = true)
        LANYX_REQUIRES(guard);
[[noreturn]] void LmPark(LxMutex *guard) LANYX_RELEASE(guard);
void LmInstallExitHandler(void);

/* The StoreBackend record of the kind "lmdb" and its optional operations
 * (store.cpp). With later true, writes are acknowledged through the hooks'
 * waitWrites; without, each write waits for its commit itself. */
void LmFillBackend(StoreBackend *record, bool later);
void LmFillHooks(SvPsStoreHooks *hooks);

/* Why the last bind of an lmdb store in this thread failed ("" when none
 * did): "lmdb:ADDRESS: REASON" (LmOpenError) or REASON alone (LmOpenReason).
 * The text stays valid until the thread's next bind. */
const char *LmOpenError(void);
const char *LmOpenReason(void);

/* Tcl's clock in microseconds. */
long long LmNowUs(void);

/* Copies n bytes into a new zero-terminated Tcl_Alloc string. */
char *LmCopy(const char *bytes, size_t n);

#endif /* LANYX_LMDB_INT_H */
