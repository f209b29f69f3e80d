/*
 * env.cpp --
 *
 *	The LMDB environments open in this process. LMDB forbids opening one
 *	environment twice in a process (its locks are per process), so every
 *	store bound into the same directory shares one LmEnv, found by the
 *	directory's identity (LmDirKey) whatever path names it, and the last
 *	store to close closes it. Each database of an environment is claimed
 *	by one store at a time.
 *
 *	Environments are opened with MDB_NOTLS: a store's transactions may run
 *	on any thread (the thread of whichever Tcl command reaches the array),
 *	and a read transaction is not tied to the thread that began it.
 *
 *	The map grows instead of failing: a write that meets MDB_MAP_FULL ends
 *	its transaction, LmEnvGrow waits at the gate until no transaction of
 *	the process is open, sets the larger size, and the write starts again.
 *	A transaction that finds the map grown by another process
 *	(MDB_MAP_RESIZED) takes the new size over the same way.
 *
 *	Locks: lmEnvMutex guards the registry, the reference counts and the
 *	claims, and serialises mdb_dbi_open, which LMDB allows in one
 *	transaction at a time. An environment's gateMutex is taken after
 *	lmEnvMutex, never before it.
 *
 *	Memory: LmEnv records, their keys and paths come from Tcl_Alloc and
 *	are freed by the LmEnvRelease of the last reference.
 */

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "lmdbInt.h"

LxMutex lmEnvMutex;

namespace {

/* Map size of a new environment opened without mapsize=. It is address
 * space only: the data file grows with what is written. */
constexpr size_t lmDefaultMapSize = (size_t)64 << 20;

LxHashTable lmEnvs LANYX_GUARDED_BY(lmEnvMutex);      /* LmDirKey -> LmEnv */
bool lmEnvsReady LANYX_GUARDED_BY(lmEnvMutex) = false;

/* ---- waking at process exit ------------------------------------------- */

/*
 * Tcl_Finalize frees every Tcl mutex and condition, those that threads
 * still sleep on included, and the destruction of a condition waits for its
 * sleepers, for ever: a writer waiting in the commit queue for a commit that
 * cannot end (another process holds the writer lock) hung the exit. This
 * library links nothing of Lanyx, so it wakes its own sleepers as Lanyx's
 * SpWait does its: every open environment is in the list below from its
 * open to its close; the exit handler (LmWakeSleepersAtExit) sets the exit
 * flag, takes each environment's mutexes and notifies their conditions, and
 * waits, at most lmExitWaitMs, until every thread asleep in LmSleep has left
 * Tcl's wait and let go of the mutex; such a thread then parks and never
 * returns. The thread that runs the exit handlers does not park (see
 * LmSleep). The handler runs last of all (LmArmWakeAtExit).
 *
 * Lock order: lmEnvMutex, then lmWakeMutex, then an environment's
 * commitMutex or gateMutex.
 */
constexpr long long lmExitWaitMs = 1000;

LxMutex lmWakeMutex;
LmEnv *lmWakeList LANYX_GUARDED_BY(lmWakeMutex) = NULL;
std::atomic<bool> lmExiting{false};
std::atomic<Tcl_ThreadId> lmExitThread{NULL};
std::atomic<int> lmSleeping{0};     /* threads inside Tcl's wait in LmSleep */
LxMutex lmLeftMutex;                /* a leaf lock */
LxCondition lmLeftCond LANYX_GUARDED_BY(lmLeftMutex);  /* a sleeper left */

void LmNotifyUnder(LxMutex *mutex, LxCondition *c0, LxCondition *c1)
{
    TclMutexGuard lock(mutex);
    for (LxCondition *cond : {c0, c1}) {
        if (cond != NULL && cond->Made()) {
            cond->Notify();
        }
    }
}

void LmWakeSleepersAtExit(ClientData)
{
    lmExitThread.store(Tcl_GetCurrentThread(), std::memory_order_relaxed);
    lmExiting.store(true, std::memory_order_release);
    {
        TclMutexGuard lock(&lmWakeMutex);
        for (LmEnv *e = lmWakeList; e != NULL; e = e->wakeNext) {
            LmNotifyUnder(&e->commitMutex, &e->commitCond, &e->gatherCond);
            LmNotifyUnder(&e->gateMutex, &e->gateCond, NULL);
        }
    }
    long long deadline = LmNowUs() + lmExitWaitMs * 1000;
    TclMutexGuard lock(&lmLeftMutex);
    while (lmSleeping.load(std::memory_order_acquire) > 0) {
        long long left = deadline - LmNowUs();
        if (left <= 0) {
            break;
        }
        Tcl_Time limit = {(long)(left / 1000000), (long)(left % 1000000)};
        lmLeftCond.Wait(&lmLeftMutex, &limit);
    }
}

/* Links e in the list of environments that the exit handler wakes. */
void LmLinkWakeable(LmEnv *e)
{
    TclMutexGuard lock(&lmWakeMutex);
    e->wakeNext = lmWakeList;
    lmWakeList = e;
}

void LmUnlinkWakeable(LmEnv *e)
{
    TclMutexGuard lock(&lmWakeMutex);
    for (LmEnv **p = &lmWakeList; *p != NULL; p = &(*p)->wakeNext) {
        if (*p == e) {
            *p = e->wakeNext;
            return;
        }
    }
}

const char *LmSyncName(LmSync sync)
{
    static const char *const names[] = {"full", "nometa", "none"};
    return names[sync];
}

/* Writes reason into the caller's error buffer. */
void LmSetError(char *error, const char *reason)
{
    snprintf(error, LM_ERROR_SIZE, "%s", reason);
}

/* "default" or "none" for 0, else the byte count; into buf. */
const char *LmSizeText(size_t n, const char *zero, char *buf, size_t size)
{
    if (n == 0) {
        return zero;
    }
    snprintf(buf, size, "%zu", n);
    return buf;
}

/* Reads the meta page at offset; false when it cannot be read or is not one. */
bool LmReadMeta(Tcl_Channel chan, long long offset, uint32_t *pageSize, size_t *lastPage,
        size_t *txnId)
{
    unsigned char meta[lmMetaBytes];
    if (Tcl_Seek(chan, offset, SEEK_SET) != offset
            || Tcl_Read(chan, (char *)meta, sizeof(meta)) != (int)sizeof(meta)) {
        return false;
    }
    uint32_t magic;
    memcpy(&magic, meta + lmMetaMagicAt, 4);
    memcpy(pageSize, meta + lmMetaPageSizeAt, 4);
    memcpy(lastPage, meta + lmMetaLastPageAt, lmWord);
    memcpy(txnId, meta + lmMetaTxnAt, lmWord);
    return magic == lmMetaMagic;
}

/*
 * Refuses a data.mdb shorter than its header says: LMDB maps the file and
 * would read the missing pages through the map, which kills the process
 * with SIGBUS instead of failing. The newer of the two meta pages names the
 * last page in use; the file must reach to its end. A file that is missing,
 * empty or without two readable meta pages is left to LMDB, which reports
 * it (or makes a new one). Returns false with error set.
 */
bool LmCheckDataFile(const char *dir, char *error)
{
    Tcl_Channel chan = LmOpenDataFile(dir);
    if (chan == NULL) {
        return true;
    }
    bool ok = true;
    long long size = Tcl_Seek(chan, 0, SEEK_END);
    uint32_t pageSize, pageSize1;
    size_t last0, last1, txn0, txn1;
    if (size > 0 && LmReadMeta(chan, 0, &pageSize, &last0, &txn0)
            && pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0
            && LmReadMeta(chan, pageSize, &pageSize1, &last1, &txn1)) {
        size_t last = txn1 > txn0 ? last1 : last0;
        if (last < SIZE_MAX / pageSize - 1) {
            unsigned long long need = (unsigned long long)(last + 1) * pageSize;
            if ((unsigned long long)size < need) {
                char what[200];
                snprintf(what, sizeof(what),
                        "data.mdb is damaged: %llu bytes long, its header says %llu",
                        (unsigned long long)size, need);
                LmSetError(error, what);
                ok = false;
            }
        }
    }
    Tcl_Close(NULL, chan);
    return ok;
}

/*
 * LMDB's name of database dbName, Tcl_Alloc'd: named databases are stored
 * in the main database under "d" + name, a key that the key mapping of
 * store.cpp never makes.
 */
char *LmDbLmdbName(const char *dbName)
{
    size_t n = strlen(dbName);
    char *name = (char *)Tcl_Alloc(n + 2);
    name[0] = 'd';
    memcpy(name + 1, dbName, n + 1);
    return name;
}

/*
 * Opens a new environment in dir, whose registry key is key. Returns NULL
 * with error set when LMDB refuses. Caller holds lmEnvMutex.
 */
LmEnv *LmEnvOpen(const LmAddress *a, const char *key, char *error) LANYX_REQUIRES(lmEnvMutex)
{
    MDB_env *env;
    int rc = mdb_env_create(&env);
    if (rc != 0) {
        LmSetError(error, mdb_strerror(rc));
        return NULL;
    }
    if (!LmCheckDataFile(a->dir, error)) {
        mdb_env_close(env);
        return NULL;
    }
    unsigned flags = MDB_NOTLS;
    if (a->sync == LM_SYNC_NOMETA) {
        flags |= MDB_NOMETASYNC;
    } else if (a->sync == LM_SYNC_NONE) {
        flags |= MDB_NOSYNC;
    }
    if (a->readOnly) {
        flags |= MDB_RDONLY;
    }
    /* The limit holds for the first size too, given or not. */
    size_t first = a->mapSize ? a->mapSize : lmDefaultMapSize;
    if (a->maxSize != 0 && first > a->maxSize) {
        first = a->maxSize;
    }
    rc = mdb_env_set_maxdbs(env, a->maxDbs);
    if (rc == 0) {
        rc = mdb_env_set_mapsize(env, first);
    }
    if (rc == 0) {
        rc = mdb_env_open(env, a->dir, flags, 0664);
    }
    if (rc != 0) {
        mdb_env_close(env);
        LmSetError(error, mdb_strerror(rc));
        return NULL;
    }
    MDB_envinfo info;
    MDB_stat stat;
    mdb_env_info(env, &info);
    mdb_env_stat(env, &stat);
    /* Every database, and the order of the one this bind claims. */
    char *claimed = a->dbName != NULL ? LmDbLmdbName(a->dbName) : NULL;
    bool sound = LmCheckTrees(env, a->dir, stat.ms_psize, true, claimed, error);
    if (claimed != NULL) {
        Tcl_Free(claimed);
    }
    if (!sound) {
        mdb_env_close(env);
        return NULL;
    }

    /* Value-initialised: every field zero, the atomic hints included. */
    LmEnv *e = new (Tcl_Alloc(sizeof(LmEnv))) LmEnv();
    e->env = env;
    e->key = LmCopy(key, strlen(key));
    e->path = LmCopy(a->dir, strlen(a->dir));
    e->sync = a->sync;
    e->readOnly = a->readOnly;
    e->maxSize = a->maxSize;
    e->firstMapSize = a->mapSize;
    e->maxDbs = a->maxDbs;
    e->pageSize = stat.ms_psize;
    e->maxKey = (unsigned)mdb_env_get_maxkeysize(env);
    e->mapSize = info.me_mapsize;
    Tcl_InitHashTable(e->dbsInUse.Get(), TCL_STRING_KEYS);
    LmLinkWakeable(e);
    return e;
}

/* Closes an environment that no store uses any more. Caller holds lmEnvMutex. */
void LmEnvClose(LmEnv *e) LANYX_REQUIRES(lmEnvMutex)
{
    LmUnlinkWakeable(e);
    if (e->sync == LM_SYNC_NONE && !e->readOnly) {
        mdb_env_sync(e->env, 1);    /* a clean close leaves the data on disk */
    }
    mdb_env_close(e->env);
    Tcl_DeleteHashTable(e->dbsInUse.Get());
    LxFinalizeUnreachable(&e->gateCond);
    e->gateMutex.Finalize();
    LxFinalizeUnreachable(&e->commitCond);
    LxFinalizeUnreachable(&e->gatherCond);
    e->commitMutex.Finalize();
    Tcl_Free(e->key);
    Tcl_Free(e->path);
    e->~LmEnv();
    Tcl_Free((char *)e);
}

/*
 * Opens the handle of database dbName (NULL: the main one), creating a
 * named database unless the environment is read-only. Caller holds
 * lmEnvMutex. Returns 0 or LMDB's error.
 */
int LmDbiOpen(LmEnv *e, const char *dbName, MDB_dbi *dbiPtr) LANYX_REQUIRES(lmEnvMutex)
{
    char *name = dbName != NULL ? LmDbLmdbName(dbName) : NULL;
    int rc;
    for (int attempt = 0; attempt < 64; attempt++) {
        LmGateEnter(e);
        size_t seen = e->mapSize;       /* fixed while the gate is held */
        MDB_txn *txn;
        rc = mdb_txn_begin(e->env, NULL, e->readOnly || !name ? MDB_RDONLY : 0, &txn);
        if (rc == 0) {
            rc = mdb_dbi_open(txn, name, name && !e->readOnly ? MDB_CREATE : 0, dbiPtr);
            if (rc == 0) {
                rc = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
        }
        LmGateLeave(e);
        if (rc == MDB_MAP_FULL) {
            rc = LmEnvGrow(e, seen, e->pageSize * 4);
        } else if (rc == MDB_MAP_RESIZED) {
            rc = LmEnvAdopt(e);
        } else {
            break;
        }
        if (rc != 0) {
            break;
        }
    }
    if (name != NULL) {
        Tcl_Free(name);
    }
    return rc;
}

void LmGateOpenLocked(LmEnv *e) LANYX_REQUIRES(e->gateMutex)
{
    e->resizing = false;
    e->gateCond.Notify();
}

/* Waits at the gate until this thread may change the map: no other
 * resize running and no transaction open. Caller holds gateMutex. */
void LmGateCloseLocked(LmEnv *e) LANYX_REQUIRES(e->gateMutex)
{
    while (e->resizing) {
        LmSleep(&e->gateMutex, e->gateCond, NULL);
    }
    e->resizing = true;
    while (e->activeTxns > 0) {
        if (!LmSleep(&e->gateMutex, e->gateCond, NULL, false)) {
            /* Woken at exit: the gate opens again before this thread parks. */
            LmGateOpenLocked(e);
            LmPark(&e->gateMutex);
        }
    }
}

} // namespace

LmEnv *LmEnvAcquire(const LmAddress *a, MDB_dbi *dbiPtr, char *error)
{
    TclMutexGuard lock(&lmEnvMutex);
    if (!lmEnvsReady) {
        Tcl_InitHashTable(lmEnvs.Get(), TCL_STRING_KEYS);
        lmEnvsReady = true;
    }
    /* The directory is made when missing; its parent must exist. */
    char key[64];
    if (!LmDirKey(a->dir, !a->readOnly, key, sizeof(key), error)) {
        return NULL;
    }

    LmEnv *e;
    bool opened = false;
    Tcl_HashEntry *entry = Tcl_FindHashEntry(lmEnvs.Get(), key);
    if (entry != NULL) {
        e = (LmEnv *)Tcl_GetHashValue(entry);
        /* Durability and writability are the environment's, not a store's:
         * a bind must not silently get weaker (or other) ones. */
        if (e->sync != a->sync || e->readOnly != a->readOnly) {
            char what[120];
            snprintf(what, sizeof(what), "the environment is open with sync=%s readonly=%d",
                    LmSyncName(e->sync), (int)e->readOnly);
            LmSetError(error, what);
            return NULL;
        }
        /* So are its limits, which the bind that opened it set. */
        if (e->firstMapSize != a->mapSize || e->maxSize != a->maxSize
                || e->maxDbs != a->maxDbs) {
            char what[200], map[32], max[32];
            snprintf(what, sizeof(what), "the environment is open with mapsize=%s maxsize=%s maxdbs=%u",
                    LmSizeText(e->firstMapSize, "default", map, sizeof(map)),
                    LmSizeText(e->maxSize, "none", max, sizeof(max)), e->maxDbs);
            LmSetError(error, what);
            return NULL;
        }
    } else {
        e = LmEnvOpen(a, key, error);
        if (e == NULL) {
            return NULL;
        }
        opened = true;
    }

    const char *claim = a->dbName ? a->dbName : "";
    int rc = 0;
    if (Tcl_FindHashEntry(e->dbsInUse.Get(), claim) != NULL) {
        LmSetError(error, "the database is bound already");
        rc = -1;
    } else if ((rc = LmDbiOpen(e, a->dbName, dbiPtr)) != 0) {
        LmSetError(error, mdb_strerror(rc));
    } else if (a->dbName != NULL && !opened) {
        /* Its order, which the opening check did not take for granted;
         * inside the gate, as other threads may use the environment. */
        char *name = LmDbLmdbName(a->dbName);
        LmGateEnter(e);
        if (!LmCheckTrees(e->env, e->path, e->pageSize, false, name, error)) {
            rc = -1;
        }
        LmGateLeave(e);
        Tcl_Free(name);
    }
    if (rc != 0) {
        if (opened) {
            LmEnvClose(e);
        }
        return NULL;
    }
    if (opened) {
        int isNew;
        Tcl_SetHashValue(Tcl_CreateHashEntry(lmEnvs.Get(), key, &isNew), e);
    }
    int isNew;
    Tcl_CreateHashEntry(e->dbsInUse.Get(), claim, &isNew);
    e->refCount++;
    return e;
}

void LmEnvRetain(LmEnv *e)
{
    TclMutexGuard lock(&lmEnvMutex);
    e->refCount++;
}

void LmEnvDrop(LmEnv *e)
{
    LmEnvRelease(e, NULL, false);
}

void LmEnvRelease(LmEnv *e, const char *dbName, bool claimed)
{
    TclMutexGuard lock(&lmEnvMutex);
    if (claimed) {
        if (Tcl_HashEntry *claim = Tcl_FindHashEntry(e->dbsInUse.Get(), dbName ? dbName : "")) {
            Tcl_DeleteHashEntry(claim);
        }
    }
    if (--e->refCount > 0) {
        return;
    }
    if (Tcl_HashEntry *entry = Tcl_FindHashEntry(lmEnvs.Get(), e->key)) {
        Tcl_DeleteHashEntry(entry);
    }
    LmEnvClose(e);
}

void LmGateEnter(LmEnv *e)
{
    TclMutexGuard lock(&e->gateMutex);
    while (e->resizing) {
        LmSleep(&e->gateMutex, e->gateCond, NULL);
    }
    e->activeTxns++;
}

void LmGateLeave(LmEnv *e)
{
    TclMutexGuard lock(&e->gateMutex);
    if (--e->activeTxns == 0 && e->resizing) {
        e->gateCond.Notify();
    }
}

/*
 * Sets the map size (0: take over the size another process has set) and
 * keeps the size LMDB settled on. Returns LMDB's code. Caller holds
 * gateMutex with the gate closed.
 */
static int LmEnvSetMapSizeLocked(LmEnv *e, size_t size)
{
    int rc = mdb_env_set_mapsize(e->env, size);
    if (rc == 0) {
        MDB_envinfo info;
        mdb_env_info(e->env, &info);
        e->mapSize = info.me_mapsize;
    }
    return rc;
}

int LmEnvGrow(LmEnv *e, size_t seenSize, size_t need)
{
    TclMutexGuard lock(&e->gateMutex);
    LmGateCloseLocked(e);
    int rc = 0;
    if (e->mapSize <= seenSize) {
        size_t grown = seenSize + (seenSize > 2 * need ? seenSize : 2 * need);
        grown = (grown + e->pageSize - 1) / e->pageSize * e->pageSize;
        if (e->maxSize != 0 && grown > e->maxSize) {
            grown = e->maxSize;
        }
        if (grown <= e->mapSize) {
            rc = MDB_MAP_FULL;          /* at the limit of maxsize= */
        } else {
            rc = LmEnvSetMapSizeLocked(e, grown);
        }
    }
    LmGateOpenLocked(e);
    return rc;
}

int LmEnvAdopt(LmEnv *e)
{
    TclMutexGuard lock(&e->gateMutex);
    LmGateCloseLocked(e);
    int rc = LmEnvSetMapSizeLocked(e, 0);
    LmGateOpenLocked(e);
    return rc;
}

/*
 * Process exit handler: arms the wake-up as a thread exit handler of the
 * exiting thread, which Tcl_Finalize runs after every process exit handler,
 * before it finalises the mutexes and conditions. So the pools' exit
 * handler, which lets workers end their jobs, and Lanyx's own, which may
 * close stores, run first, as they run before Lanyx's SpWait wake-up. A
 * process exit without full finalisation destroys no condition and runs no
 * thread exit handler: the sleepers are then left as they are.
 */
void LmArmWakeAtExit(ClientData)
{
    Tcl_CreateThreadExitHandler(LmWakeSleepersAtExit, NULL);
}

void LmInstallExitHandler(void)
{
    Tcl_CreateExitHandler(LmArmWakeAtExit, NULL);
}

bool LmSleep(LxMutex *guard, LxCondition &cond, const Tcl_Time *timeout, bool park)
{
    /*
     * Tested with guard held, which the exit handler takes to notify:
     * either this sees the flag, or the notify comes once the wait began.
     * Counted before the wait, so that the handler, which takes guard
     * after this has let go of it in the wait, counts this thread.
     */
    bool exiting = lmExiting.load(std::memory_order_acquire);
    if (exiting && lmExitThread.load(std::memory_order_relaxed) == Tcl_GetCurrentThread()) {
        cond.Wait(guard, timeout);      /* the exit's own thread, in a later thread exit handler */
        return true;
    }
    if (!exiting) {
        lmSleeping.fetch_add(1, std::memory_order_acq_rel);
        cond.Wait(guard, timeout);
        if (!lmExiting.load(std::memory_order_acquire)) {
            lmSleeping.fetch_sub(1, std::memory_order_acq_rel);
            return true;
        }
    } else {
        lmSleeping.fetch_add(1, std::memory_order_acq_rel);     /* LmPark counts it out */
    }
    if (!park) {
        return false;
    }
    LmPark(guard);
}

void LmPark(LxMutex *guard)
{
    guard->Unlock();
    lmSleeping.fetch_sub(1, std::memory_order_acq_rel);
    {
        TclMutexGuard lock(&lmLeftMutex);
        lmLeftCond.Notify();
    }
    /* Inside Tcl for weeks at a time: Tcl_Finalize unloads this library. */
    for (;;) {
        Tcl_Sleep(INT_MAX);
    }
}

long long LmNowUs(void)
{
    Tcl_Time now;
    Tcl_GetTime(&now);
    return (long long)now.sec * 1000000 + now.usec;
}
