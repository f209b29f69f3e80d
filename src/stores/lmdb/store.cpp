/*
 * store.cpp --
 *
 *	The operations of the "lmdb" StoreBackend record: one LmStore per bound
 *	array, one database of a shared LmEnv (env.cpp). A read is one LMDB
 *	read transaction within the call. Writes go through the environment's
 *	commit queue: each write (or batch of writes) becomes a request, and
 *	one waiting thread at a time takes every request waiting and commits
 *	them all in one write transaction, one pair of flushes for all (group
 *	commit); a request that LMDB refuses is then retried alone, so that it
 *	fails by itself. A write is acknowledged only after its commit (flushed
 *	to disk unless the address asked otherwise), so an acknowledged value
 *	survives a crash and a value is never half written. A write that would
 *	store the value already stored changes nothing, and a transaction that
 *	changes nothing is not committed.
 *
 *	Acknowledgement. Registered with Lanyx's optional operations, putValue
 *	and endBatch hand their request over and return; Lanyx calls
 *	LmWaitWrites once the command has let go of its bucket lock, and the
 *	thread waits there (committing, when no other thread does). So the
 *	writers of one array, which take turns at its bucket lock, still share
 *	commits. Removals always wait for their commit before they return, as
 *	Lanyx's contract asks. Requests keep the order in which they were
 *	handed over, which for one array is the order of its bucket lock; a
 *	read of a key not in memory waits for the requests already handed over,
 *	so it never sees the store behind what memory had.
 *
 *	Batches (beginBatch, endBatch): the changes gather in the store's open
 *	request and are handed over as one, committed in one transaction.
 *
 *	Key mapping. LMDB keys are 1 to maxKey (511) bytes and have no room for
 *	the empty key or longer ones, so array keys are stored as
 *	    "k" + key                        when that fits, with the value as is;
 *	    "h" + hash(key) + seq            otherwise: hash is the 32-bit FNV-1a
 *	                                     of the key and seq a 32-bit number,
 *	                                     both big-endian, and the value is
 *	                                     length(key) (4 bytes) + key + value.
 *	Long keys with the same hash form a chain of consecutive LMDB keys; a
 *	look-up walks it comparing the full keys, so two keys never share an
 *	entry. Other first bytes ("d": the named databases in the main one) are
 *	not array entries and the walk skips them.
 *
 *	Locks: Lanyx calls every operation but open with the array's bucket lock
 *	held, so the calls of one store never overlap and an LmStore needs no
 *	lock of its own. Transactions pass the environment's gate (env.cpp).
 *
 *	Memory: the LmStore and its strings are Tcl_Alloc'd by LmOpen and freed
 *	by LmClose. Values handed out are Tcl_Alloc'd copies that Lanyx gives
 *	back through LmFreeData; the key of a walk belongs to the store until
 *	the next walk call.
 */

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/spin.h"
#include "lmdbInt.h"

/* One change of a request: key and value are one Tcl_Alloc block. */
struct LmChange {
    MDB_dbi dbi;
    bool remove;
    char *key;
    size_t keyLength;
    char *value;            /* after the key; NULL for a removal */
    size_t valueLength;
};

/*
 * Changes committed together, all or none. Made and filled by one thread;
 * handed over by LmSubmit, after which the committing thread sets rc and
 * error and then finished (env's commitMutex), and only then may the
 * maker read them and free the request. Holds a reference of its
 * environment. Tcl_Alloc'd, with its changes and error.
 */
struct LmRequest {
    LmEnv *env;
    LmChange *changes;
    int count;
    int capacity;
    size_t bytes;           /* what the changes may add to the map */
    uint64_t ticket;        /* set by LmSubmit */
    int rc;                 /* 0, or LMDB's error */
    char *error;            /* Tcl_Alloc or NULL: the text of a refusal */
    LmRequest *next;        /* in the queue, or in a group being committed */
    LmRequest *nextOwn;     /* in its thread's list of unacknowledged ones */
};

namespace {

struct LmStore {
    LmEnv *env;
    MDB_dbi dbi;
    char *dbName;           /* Tcl_Alloc or NULL: the claim given back at close */
    char *lastError;        /* Tcl_Alloc or NULL */
    char *walkStored;       /* Tcl_Alloc or NULL: LMDB key of the last entry walked */
    size_t walkStoredLength;
    char *walkKey;          /* Tcl_Alloc or NULL: its array key, handed out */
    bool walkFailed;        /* the last walk stopped on an error (lastError says which) */
    bool readFailed;        /* the last getValue failed on an error (lastError says which) */
    LmRequest *batch;       /* the open batch, or NULL */
};

constexpr size_t lmHashedKeyLength = 9;     /* "h" + hash + seq */
constexpr size_t lmShortKeyLimit = 511;     /* longest LMDB key made directly */
constexpr int lmAttempts = 64;              /* map growths one call may do */

uint32_t LmHash(const char *key, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)key[i];
        h *= 16777619u;
    }
    return h;
}

void LmPut32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint32_t LmGet32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* The longest array key stored directly, in bytes. */
size_t LmShortMax(const LmEnv *e)
{
    size_t limit = e->maxKey < lmShortKeyLimit ? e->maxKey : lmShortKeyLimit;
    return limit - 1;
}

/*
 * An array key's place in the database. For a short key, stored holds "k" +
 * key; for a long one, "h" + hash + the seq of its entry when found, or of
 * the first free place of its chain when not.
 */
struct LmSlot {
    unsigned char stored[lmShortKeyLimit];
    MDB_val storedVal;
    bool hashed;
    MDB_val value;          /* when found: the array value (inside LMDB's page) */
};

/* Splits an entry of a hashed key into the array key and value; false when
 * the entry is malformed. */
bool LmSplitHashed(const MDB_val *data, MDB_val *key, MDB_val *value)
{
    if (data->mv_size < 4) {
        return false;
    }
    const unsigned char *p = (const unsigned char *)data->mv_data;
    size_t n = LmGet32(p);
    if (n > data->mv_size - 4) {
        return false;
    }
    key->mv_data = (void *)(p + 4);
    key->mv_size = n;
    value->mv_data = (void *)(p + 4 + n);
    value->mv_size = data->mv_size - 4 - n;
    return true;
}

/* Finds key in txn. Returns 0 (found), MDB_NOTFOUND (slot says where it
 * would go) or LMDB's error. */
int LmFind(LmEnv *e, MDB_dbi dbi, MDB_txn *txn, const char *key, size_t n, LmSlot *slot)
{
    if (n <= LmShortMax(e)) {
        slot->hashed = false;
        slot->stored[0] = 'k';
        memcpy(slot->stored + 1, key, n);
        slot->storedVal.mv_data = slot->stored;
        slot->storedVal.mv_size = n + 1;
        return mdb_get(txn, dbi, &slot->storedVal, &slot->value);
    }
    slot->hashed = true;
    slot->stored[0] = 'h';
    LmPut32(slot->stored + 1, LmHash(key, n));
    LmPut32(slot->stored + 5, 0);
    slot->storedVal.mv_data = slot->stored;
    slot->storedVal.mv_size = lmHashedKeyLength;

    MDB_cursor *cursor;
    int rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0) {
        return rc;
    }
    MDB_val k = slot->storedVal, data;
    uint32_t nextSeq = 0;
    for (rc = mdb_cursor_get(cursor, &k, &data, MDB_SET_RANGE); rc == 0;
            rc = mdb_cursor_get(cursor, &k, &data, MDB_NEXT)) {
        const unsigned char *ks = (const unsigned char *)k.mv_data;
        if (k.mv_size != lmHashedKeyLength || memcmp(ks, slot->stored, 5) != 0) {
            break;                      /* past the chain */
        }
        nextSeq = LmGet32(ks + 5) + 1;
        MDB_val entryKey, value;
        if (LmSplitHashed(&data, &entryKey, &value) && entryKey.mv_size == n
                && memcmp(entryKey.mv_data, key, n) == 0) {
            memcpy(slot->stored, ks, lmHashedKeyLength);
            slot->value = value;
            mdb_cursor_close(cursor);
            return 0;
        }
    }
    mdb_cursor_close(cursor);
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    LmPut32(slot->stored + 5, nextSeq);
    return MDB_NOTFOUND;
}

/*
 * Sets the store's last error: "lmdb: " + what + " \"" + key + "\" in " +
 * DIR + ": " + reason, the key cut after 60 bytes; without the key part
 * when key is NULL.
 */
char *LmFormatError(const LmEnv *e, const char *what, const char *key, size_t keyLength,
        const char *reason)
{
    bool cut = keyLength > 60;
    size_t n = strlen(what) + (cut ? 60 : keyLength) + strlen(e->path) + strlen(reason) + 40;
    char *text = (char *)Tcl_Alloc(n);
    if (key == NULL) {
        snprintf(text, n, "lmdb: %s in %s: %s", what, e->path, reason);
    } else {
        snprintf(text, n, "lmdb: %s \"%.*s%s\" in %s: %s", what,
                (int)(cut ? 60 : keyLength), key, cut ? "..." : "", e->path, reason);
    }
    return text;
}

void LmFail(LmStore *s, const char *what, const char *key, const char *reason)
{
    if (s->lastError != NULL) {
        Tcl_Free(s->lastError);
    }
    s->lastError = LmFormatError(s->env, what, key, key ? strlen(key) : 0, reason);
}

/*
 * Runs op in one transaction of the environment (read-only when write is
 * false), growing the map and starting again when it is full, and adopting
 * the size another process gave it. op(txn, &changed) returns 0 or LMDB's
 * error; a write is committed when op returns 0 having changed something,
 * and else aborted. Returns 0 or LMDB's error.
 */
template <typename Op>
int LmTransact(LmEnv *e, bool write, size_t need, Op op)
{
    int rc = 0;
    for (int attempt = 0; attempt < lmAttempts; attempt++) {
        LmGateEnter(e);
        size_t seen = e->mapSize;       /* fixed while the gate is held */
        MDB_txn *txn;
        bool changed = false;
        rc = mdb_txn_begin(e->env, NULL, write ? 0 : MDB_RDONLY, &txn);
        if (rc == 0) {
            rc = op(txn, &changed);
            if (rc == 0 && write && changed) {
                rc = mdb_txn_commit(txn);   /* frees txn on failure too */
            } else {
                mdb_txn_abort(txn);
            }
        }
        LmGateLeave(e);
        if (rc == MDB_MAP_FULL) {
            int grown = LmEnvGrow(e, seen, need);
            if (grown != 0) {
                return grown;
            }
        } else if (rc == MDB_MAP_RESIZED) {
            int adopted = LmEnvAdopt(e);
            if (adopted != 0) {
                return adopted;
            }
        } else {
            return rc;
        }
    }
    return rc;
}

/* ---- commit requests ------------------------------------------------- */

LmRequest *LmRequestNew(LmEnv *e)
{
    LmRequest *r = (LmRequest *)Tcl_Alloc(sizeof(LmRequest));
    memset(r, 0, sizeof(*r));
    r->env = e;
    LmEnvRetain(e);
    return r;
}

void LmRequestAdd(LmRequest *r, MDB_dbi dbi, bool remove, const char *key, size_t keyLength,
        const char *value, size_t valueLength)
{
    if (r->count == r->capacity) {
        r->capacity = r->capacity ? 2 * r->capacity : 4;
        r->changes = (LmChange *)Tcl_Realloc((char *)r->changes,
                r->capacity * sizeof(LmChange));
    }
    LmChange *c = &r->changes[r->count++];
    c->dbi = dbi;
    c->remove = remove;
    c->keyLength = keyLength;
    c->valueLength = remove ? 0 : valueLength;
    c->key = (char *)Tcl_Alloc(keyLength + c->valueLength + 1);
    memcpy(c->key, key, keyLength);
    c->value = NULL;
    if (!remove) {
        c->value = c->key + keyLength;
        memcpy(c->value, value, valueLength);
    }
    r->bytes += keyLength + c->valueLength + 64;
}

void LmRequestFree(LmRequest *r)
{
    for (int i = 0; i < r->count; i++) {
        Tcl_Free(r->changes[i].key);
    }
    if (r->changes != NULL) {
        Tcl_Free((char *)r->changes);
    }
    if (r->error != NULL) {
        Tcl_Free(r->error);
    }
    LmEnv *e = r->env;
    Tcl_Free((char *)r);
    LmEnvDrop(e);
}

/* The last change of r for key in dbi, or NULL. */
const LmChange *LmRequestFind(const LmRequest *r, MDB_dbi dbi, const char *key, size_t n)
{
    for (int i = r->count - 1; i >= 0; i--) {
        const LmChange *c = &r->changes[i];
        if (c->dbi == dbi && c->keyLength == n && memcmp(c->key, key, n) == 0) {
            return c;
        }
    }
    return NULL;
}

/* Stores value under the slot that LmFind gave for key. */
int LmPutAt(MDB_txn *txn, MDB_dbi dbi, LmSlot *slot, const char *key, size_t n,
        const char *value, size_t valueLength)
{
    MDB_val data;
    if (!slot->hashed) {
        data.mv_data = (void *)value;
        data.mv_size = valueLength;
        return mdb_put(txn, dbi, &slot->storedVal, &data, 0);
    }
    data.mv_size = 4 + n + valueLength;
    int rc = mdb_put(txn, dbi, &slot->storedVal, &data, MDB_RESERVE);
    if (rc == 0) {
        unsigned char *p = (unsigned char *)data.mv_data;
        LmPut32(p, (uint32_t)n);
        memcpy(p + 4, key, n);
        memcpy(p + 4 + n, value, valueLength);
    }
    return rc;
}

/* Applies the changes of r in txn; on failure *failed is the change that failed. */
int LmApply(LmEnv *e, MDB_txn *txn, const LmRequest *r, bool *changed, const LmChange **failed)
{
    for (int i = 0; i < r->count; i++) {
        const LmChange *c = &r->changes[i];
        *failed = c;
        LmSlot slot;
        int rc = LmFind(e, c->dbi, txn, c->key, c->keyLength, &slot);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return rc;
        }
        if (c->remove) {
            if (rc == 0) {
                if ((rc = mdb_del(txn, c->dbi, &slot.storedVal, NULL)) != 0) {
                    return rc;
                }
                *changed = true;
            }
            continue;
        }
        if (rc == 0 && slot.value.mv_size == c->valueLength
                && memcmp(slot.value.mv_data, c->value, c->valueLength) == 0) {
            continue;                   /* the value stored already */
        }
        if ((rc = LmPutAt(txn, c->dbi, &slot, c->key, c->keyLength, c->value,
                     c->valueLength)) != 0) {
            return rc;
        }
        *changed = true;
    }
    *failed = NULL;
    return 0;
}

/* Records why r was refused: the change that failed (else the first) names the key. */
void LmRequestRefused(LmRequest *r, int rc, const LmChange *failed)
{
    r->rc = rc;
    if (failed == NULL && r->count > 0) {
        failed = &r->changes[0];
    }
    const char *what = failed && failed->remove ? "can't delete" : "can't write";
    r->error = LmFormatError(r->env, what, failed ? failed->key : NULL,
            failed ? failed->keyLength : 0, mdb_strerror(rc));
}

/*
 * Commits a group of requests (linked through next) in one transaction;
 * when LMDB refuses it, each request alone, so that only the refused ones
 * fail. Runs in the committing thread, with no lock held.
 */
void LmCommitGroup(LmEnv *e, LmRequest *group)
{
    size_t need = 0;
    int requests = 0;
    for (LmRequest *r = group; r != NULL; r = r->next) {
        need += r->bytes;
        requests++;
    }
    const LmChange *failed = NULL;
    int rc = LmTransact(e, true, need, [&](MDB_txn *txn, bool *changed) {
        for (LmRequest *r = group; r != NULL; r = r->next) {
            if (int rc = LmApply(e, txn, r, changed, &failed)) {
                return rc;
            }
        }
        return 0;
    });
    if (rc == 0) {
        return;
    }
    if (requests == 1) {
        LmRequestRefused(group, rc, failed);
        return;
    }
    for (LmRequest *r = group; r != NULL; r = r->next) {
        failed = NULL;
        rc = LmTransact(e, true, r->bytes, [&](MDB_txn *txn, bool *changed) {
            return LmApply(e, txn, r, changed, &failed);
        });
        if (rc != 0) {
            LmRequestRefused(r, rc, failed);
        }
    }
}

/* Hands r over to its environment's queue; returns its ticket. */
uint64_t LmSubmit(LmRequest *r)
{
    LmEnv *e = r->env;
    TclMutexGuard lock(&e->commitMutex);
    r->ticket = ++e->submitted;
    r->next = NULL;
    if (e->queueTail != NULL) {
        e->queueTail->next = r;
    } else {
        e->queueHead = r;
    }
    e->queueTail = r;
    e->queued++;
    e->queuedHint.store(e->queued, std::memory_order_relaxed);
    if (e->gathering && e->queued >= e->expected) {
        e->gatherCond.Notify();
    }
    return r->ticket;
}

/* How long a waiter watches (CPU pause between looks) instead of sleeping,
 * at most, before the moment its wait should end: a sleep and its wake-up
 * cost tens of microseconds on a busy or virtual machine. */
constexpr long long lmSpinUs = 60;

/* Watches until done() holds or until is reached; true when it held. */
template <typename Done> bool LmSpinUntil(long long until, Done done)
{
    for (unsigned i = 1;; i++) {
        if (done()) {
            return true;
        }
        LanyxCpuPause();
        if ((i & 15) == 0 && LmNowUs() >= until) {
            return done();
        }
    }
}

/*
 * Before a commit: the threads that the last commit let go, and those that
 * handed requests over meanwhile, are likely to have their next ones
 * within moments; wait until that many are there (at most half a commit's
 * time, and 1 ms) so that they share this commit instead of each needing
 * one of its own: watching for the first lmSpinUs, then asleep. A lone
 * writer never waits. Caller holds commitMutex and has set committing.
 */
void LmGatherLocked(LmEnv *e) LANYX_REQUIRES(e->commitMutex)
{
    if (e->expected <= 1 || e->queued >= e->expected) {
        return;
    }
    long long wait = e->commitUs / 2 < 1000 ? e->commitUs / 2 : 1000;
    long long deadline = LmNowUs() + wait;
    int expected = e->expected;
    {
        LxUnlockScope unlocked(&e->commitMutex);
        long long until = deadline < LmNowUs() + lmSpinUs ? deadline : LmNowUs() + lmSpinUs;
        LmSpinUntil(until, [&] {
            return e->queuedHint.load(std::memory_order_relaxed) >= expected;
        });
    }
    e->gathering = true;
    for (long long left = deadline - LmNowUs(); left > 0 && e->queued < e->expected;
            left = deadline - LmNowUs()) {
        Tcl_Time timeout = {(long)(left / 1000000), (long)(left % 1000000)};
        if (!LmSleep(&e->commitMutex, e->gatherCond, &timeout, false)) {
            /* Woken at exit: another thread (the exit's own) may commit instead. */
            e->gathering = false;
            e->committing = false;
            e->commitCond.Notify();
            LmPark(&e->commitMutex);
        }
    }
    e->gathering = false;
}

/*
 * Waits while another thread commits. With other writers about, sleeps
 * until shortly before the commit should end (by the last one's length),
 * then watches for its end for up to 2 * lmSpinUs; else, or when that
 * passes, sleeps until the commit ends. Caller holds commitMutex.
 */
void LmWaitCommitLocked(LmEnv *e, uint64_t ticket) LANYX_REQUIRES(e->commitMutex)
{
    uint64_t seen = e->finished;
    if (e->expected > 1 && e->committing) {
        long long left = e->commitStart + e->commitUs - lmSpinUs - LmNowUs();
        if (left > 0) {
            Tcl_Time timeout = {(long)(left / 1000000), (long)(left % 1000000)};
            LmSleep(&e->commitMutex, e->commitCond, &timeout);
            if (e->finished != seen || !e->committing) {
                return;
            }
        }
        LxUnlockScope unlocked(&e->commitMutex);
        if (LmSpinUntil(LmNowUs() + 2 * lmSpinUs, [&] {
                return e->finishedHint.load(std::memory_order_acquire) >= ticket;
            })) {
            return;
        }
    }
    if (e->finished == seen) {
        LmSleep(&e->commitMutex, e->commitCond, NULL);
    }
}

/*
 * Returns once the requests up to ticket (0: all handed over so far) are
 * committed or refused. While no other thread commits, this one takes
 * every waiting request and commits them. Locks: commitMutex, let go while
 * committing.
 */
void LmAwait(LmEnv *e, uint64_t ticket)
{
    TclMutexGuard lock(&e->commitMutex);
    if (ticket == 0) {
        ticket = e->submitted;
    }
    while (e->finished < ticket) {
        if (e->committing || e->queueHead == NULL) {
            LmWaitCommitLocked(e, ticket);
            continue;
        }
        e->committing = true;
        LmGatherLocked(e);
        LmRequest *group = e->queueHead;
        uint64_t last = e->queueTail->ticket;
        int count = e->queued;
        e->queueHead = e->queueTail = NULL;
        e->queued = 0;
        e->queuedHint.store(0, std::memory_order_relaxed);
        e->commitStart = LmNowUs();
        {
            LxUnlockScope unlocked(&e->commitMutex);
            LmCommitGroup(e, group);
        }
        e->commitUs = LmNowUs() - e->commitStart;
        e->expected = count + e->queued;
        e->committing = false;
        e->finished = last;
        e->finishedHint.store(last, std::memory_order_release);
        e->commitCond.Notify();
    }
}

/* The requests that this thread handed over and Lanyx has not yet waited for. */
struct LmThreadWrites {
    LmRequest *own;
    char error[LM_ERROR_SIZE + 200];
};
Tcl_ThreadDataKey lmWritesKey;

LmThreadWrites *LmWrites()
{
    return (LmThreadWrites *)Tcl_GetThreadData(&lmWritesKey, sizeof(LmThreadWrites));
}

/* Hands r over and leaves its acknowledgement to LmWaitWrites. */
void LmSubmitLater(LmRequest *r)
{
    LmSubmit(r);
    LmThreadWrites *t = LmWrites();
    r->nextOwn = t->own;
    t->own = r;
}

/* Hands r over, waits for it and frees it; -1 with the store's last error
 * set when it was refused. */
int LmSubmitAndWait(LmStore *s, LmRequest *r)
{
    LmAwait(s->env, LmSubmit(r));
    int rc = r->rc;
    if (rc != 0) {
        if (s->lastError != NULL) {
            Tcl_Free(s->lastError);
        }
        s->lastError = r->error;
        r->error = NULL;
    }
    LmRequestFree(r);
    return rc != 0 ? -1 : 0;
}

/* waitWrites: see psstore.h. */
const char *LmWaitWrites(void)
{
    LmThreadWrites *t = LmWrites();
    bool refused = false;
    while (LmRequest *r = t->own) {
        t->own = r->nextOwn;
        LmAwait(r->env, r->ticket);
        if (r->rc != 0 && !refused) {
            snprintf(t->error, sizeof(t->error), "%s", r->error);
            refused = true;
        }
        LmRequestFree(r);
    }
    return refused ? t->error : NULL;
}

/* Gives a Tcl_Alloc'd, zero-terminated copy of value. */
char *LmCopyOut(const MDB_val *value, LmLength *lengthPtr)
{
    *lengthPtr = (LmLength)value->mv_size;
    return LmCopy((const char *)value->mv_data, value->mv_size);
}

/* The "walk" operations deliver the entry at or after the cursor's position. */
int LmWalk(LmStore *s, bool first, char **keyPtr, char **valuePtr, LmLength *lengthPtr)
{
    if (s->walkKey != NULL) {
        Tcl_Free(s->walkKey);
        s->walkKey = NULL;
    }
    if (!first && s->walkStored == NULL) {
        return 1;                       /* the walk has ended */
    }
    if (first) {
        s->walkFailed = false;
        LmAwait(s->env, 0);             /* what was handed over is in the store */
    }
    char *value = NULL;
    char *walkKey = NULL;
    char *stored = NULL;
    size_t storedLength = 0;
    bool outOfOrder = false;
    int rc = LmTransact(s->env, false, 0, [&](MDB_txn *txn, bool *) {
        MDB_cursor *cursor;
        int rc = mdb_cursor_open(txn, s->dbi, &cursor);
        if (rc != 0) {
            return rc;
        }
        MDB_val k, data;
        if (first) {
            rc = mdb_cursor_get(cursor, &k, &data, MDB_FIRST);
        } else {
            k.mv_data = s->walkStored;
            k.mv_size = s->walkStoredLength;
            rc = mdb_cursor_get(cursor, &k, &data, MDB_SET_RANGE);
            if (rc == 0 && k.mv_size == s->walkStoredLength
                    && memcmp(k.mv_data, s->walkStored, k.mv_size) == 0) {
                rc = mdb_cursor_get(cursor, &k, &data, MDB_NEXT);
            }
        }
        for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &data, MDB_NEXT)) {
            /* Each step must move on: keys out of order (a damaged page)
             * would bring the walk back to where it was, for ever. */
            MDB_val last = {s->walkStoredLength, s->walkStored};
            if (!first && mdb_cmp(txn, s->dbi, &last, &k) >= 0) {
                rc = MDB_CORRUPTED;
                outOfOrder = true;
                break;
            }
            const char *ks = (const char *)k.mv_data;
            MDB_val entryKey, entryValue;
            if (ks[0] == 'k') {
                entryKey.mv_data = (void *)(ks + 1);
                entryKey.mv_size = k.mv_size - 1;
                entryValue = data;
            } else if (ks[0] != 'h' || k.mv_size != lmHashedKeyLength
                    || !LmSplitHashed(&data, &entryKey, &entryValue)) {
                continue;               /* not an array entry */
            }
            walkKey = LmCopy((const char *)entryKey.mv_data, entryKey.mv_size);
            value = LmCopyOut(&entryValue, lengthPtr);
            stored = LmCopy(ks, k.mv_size);
            storedLength = k.mv_size;
            break;
        }
        mdb_cursor_close(cursor);
        return rc;
    });
    if (s->walkStored != NULL) {
        Tcl_Free(s->walkStored);
        s->walkStored = NULL;
    }
    if (rc != 0) {
        if (rc != MDB_NOTFOUND) {
            LmFail(s, "can't walk the entries", NULL,
                    outOfOrder ? "data.mdb is damaged: keys out of order" : mdb_strerror(rc));
            s->walkFailed = true;
        }
        return 1;
    }
    s->walkStored = stored;
    s->walkStoredLength = storedLength;
    s->walkKey = walkKey;
    *keyPtr = walkKey;
    *valuePtr = value;
    return 0;
}

/* The reason of the last failed open, per thread (openStore runs in the
 * thread of the bind). */
struct LmOpenErrorText {
    char text[LM_ERROR_SIZE + 200];     /* "lmdb:" + address + ": " + why */
    char why[LM_ERROR_SIZE];
};
Tcl_ThreadDataKey lmOpenErrorKey;

/* Records why address could not be opened; NULL clears the record. */
void LmOpenFailed(const char *address, const char *why)
{
    LmOpenErrorText *e =
            (LmOpenErrorText *)Tcl_GetThreadData(&lmOpenErrorKey, sizeof(LmOpenErrorText));
    if (address == NULL) {
        e->text[0] = e->why[0] = '\0';
    } else {
        snprintf(e->text, sizeof(e->text), "lmdb:%.150s: %s", address, why);
        snprintf(e->why, sizeof(e->why), "%s", why);
    }
}

/* ---- the StoreBackend operations ------------------------------------- */

ClientData LmOpen(const char *address)
{
    LmAddress a;
    if (!LmAddressParse(address, &a)) {
        LmOpenFailed(address ? address : "", "malformed address");
        return NULL;
    }
    char why[LM_ERROR_SIZE];
    MDB_dbi dbi;
    LmEnv *env = LmEnvAcquire(&a, &dbi, why);
    if (env == NULL) {
        LmOpenFailed(address, why);
        LmAddressFree(&a);
        return NULL;
    }
    LmOpenFailed(NULL, NULL);
    LmStore *s = (LmStore *)Tcl_Alloc(sizeof(LmStore));
    memset(s, 0, sizeof(*s));
    s->env = env;
    s->dbi = dbi;
    s->dbName = a.dbName;
    a.dbName = NULL;
    LmAddressFree(&a);
    return (ClientData)s;
}

int LmGetValue(ClientData h, const char *key, char **valuePtr, LmLength *lengthPtr)
{
    LmStore *s = (LmStore *)h;
    size_t n = strlen(key);
    s->readFailed = false;
    if (s->batch != NULL) {
        if (const LmChange *c = LmRequestFind(s->batch, s->dbi, key, n)) {
            if (c->remove) {
                return 1;
            }
            MDB_val v;
            v.mv_data = c->value;
            v.mv_size = c->valueLength;
            *valuePtr = LmCopyOut(&v, lengthPtr);
            return 0;
        }
    }
    LmAwait(s->env, 0);                 /* what was handed over is in the store */
    char *value = NULL;
    int rc = LmTransact(s->env, false, 0, [&](MDB_txn *txn, bool *) {
        LmSlot slot;
        int rc = LmFind(s->env, s->dbi, txn, key, n, &slot);
        if (rc == 0) {
            value = LmCopyOut(&slot.value, lengthPtr);
        }
        return rc;
    });
    if (rc != 0) {
        if (rc != MDB_NOTFOUND) {
            LmFail(s, "can't read", key, mdb_strerror(rc));
            s->readFailed = true;
        }
        return 1;
    }
    *valuePtr = value;
    return 0;
}

/* A write that a read-only environment refuses, as LMDB would. */
int LmReadOnly(LmStore *s, const char *what, const char *key)
{
    LmFail(s, what, key, strerror(EACCES));
    return -1;
}

/* putValue, each write waiting for its commit. */
int LmPutValue(ClientData h, const char *key, const char *value, LmLength length)
{
    LmStore *s = (LmStore *)h;
    LmRequest *r = LmRequestNew(s->env);
    LmRequestAdd(r, s->dbi, false, key, strlen(key), value, (size_t)length);
    return LmSubmitAndWait(s, r);
}

/* putValue with the acknowledgement left to LmWaitWrites, or to endBatch. */
int LmPutValueLater(ClientData h, const char *key, const char *value, LmLength length)
{
    LmStore *s = (LmStore *)h;
    if (s->batch != NULL) {
        LmRequestAdd(s->batch, s->dbi, false, key, strlen(key), value, (size_t)length);
        return 0;
    }
    if (s->env->readOnly) {
        return LmReadOnly(s, "can't write", key);
    }
    LmRequest *r = LmRequestNew(s->env);
    LmRequestAdd(r, s->dbi, false, key, strlen(key), value, (size_t)length);
    LmSubmitLater(r);
    return 0;
}

int LmFirst(ClientData h, char **keyPtr, char **valuePtr, LmLength *lengthPtr)
{
    return LmWalk((LmStore *)h, true, keyPtr, valuePtr, lengthPtr);
}

int LmNext(ClientData h, char **keyPtr, char **valuePtr, LmLength *lengthPtr)
{
    return LmWalk((LmStore *)h, false, keyPtr, valuePtr, lengthPtr);
}

int LmDelete(ClientData h, const char *key)
{
    LmStore *s = (LmStore *)h;
    if (s->batch != NULL) {
        LmRequestAdd(s->batch, s->dbi, true, key, strlen(key), NULL, 0);
        return 0;
    }
    LmRequest *r = LmRequestNew(s->env);
    LmRequestAdd(r, s->dbi, true, key, strlen(key), NULL, 0);
    return LmSubmitAndWait(s, r);
}

/* beginBatch: a read-only environment does not batch (its writes are refused one by one). */
int LmBeginBatch(ClientData h)
{
    LmStore *s = (LmStore *)h;
    if (s->env->readOnly) {
        return -1;
    }
    if (s->batch == NULL) {
        s->batch = LmRequestNew(s->env);
    }
    return 0;
}

int LmEndBatch(ClientData h)
{
    LmStore *s = (LmStore *)h;
    LmRequest *r = s->batch;
    s->batch = NULL;
    if (r == NULL || r->count == 0) {
        if (r != NULL) {
            LmRequestFree(r);
        }
        return 0;
    }
    LmSubmitLater(r);
    return 0;
}

/* Stores an open batch, waits for everything handed over, and lets the
 * environment go. A refused batch fails the close: the store stays open. */
int LmClose(ClientData h)
{
    LmStore *s = (LmStore *)h;
    if (LmRequest *r = s->batch) {
        s->batch = NULL;
        if (r->count == 0) {
            LmRequestFree(r);
        } else if (LmSubmitAndWait(s, r) != 0) {
            return -1;
        }
    }
    LmAwait(s->env, 0);
    LmEnvRelease(s->env, s->dbName);
    for (char *p : {s->dbName, s->lastError, s->walkStored, s->walkKey}) {
        if (p != NULL) {
            Tcl_Free(p);
        }
    }
    Tcl_Free((char *)s);
    return 0;
}

void LmFreeData(char *data)
{
    Tcl_Free(data);
}

const char *LmLastError(ClientData h)
{
    LmStore *s = (LmStore *)h;
    return s->lastError ? s->lastError : "";
}

/* Why the last getValue found nothing, or NULL when the key is not there. */
const char *LmReadError(ClientData h)
{
    LmStore *s = (LmStore *)h;
    return s->readFailed ? LmLastError(h) : NULL;
}

/* Why the last walk stopped before its end, or NULL when it reached it. */
const char *LmWalkError(ClientData h)
{
    LmStore *s = (LmStore *)h;
    return s->walkFailed ? LmLastError(h) : NULL;
}

} // namespace

const char *LmOpenError(void)
{
    LmOpenErrorText *e =
            (LmOpenErrorText *)Tcl_GetThreadData(&lmOpenErrorKey, sizeof(LmOpenErrorText));
    return e->text;
}

const char *LmOpenReason(void)
{
    LmOpenErrorText *e =
            (LmOpenErrorText *)Tcl_GetThreadData(&lmOpenErrorKey, sizeof(LmOpenErrorText));
    return e->why;
}

void LmFillHooks(SvPsStoreHooks *hooks)
{
    memset(hooks, 0, sizeof(*hooks));
    hooks->openError = LmOpenReason;
    hooks->beginBatch = LmBeginBatch;
    hooks->endBatch = LmEndBatch;
    hooks->waitWrites = LmWaitWrites;
    hooks->walkError = LmWalkError;
    hooks->readError = LmReadError;
}

void LmFillBackend(StoreBackend *record, bool later)
{
    memset(record, 0, sizeof(*record));
    record->typeName = "lmdb";
    record->openStore = LmOpen;
    record->getValue = LmGetValue;
    record->putValue = later ? LmPutValueLater : LmPutValue;
    record->firstEntry = LmFirst;
    record->nextEntry = LmNext;
    record->deleteKey = LmDelete;
    record->closeStore = LmClose;
    record->freeData = LmFreeData;
    record->lastError = LmLastError;
}
