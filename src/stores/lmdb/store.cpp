/*
 * store.cpp --
 *
 *	The operations of the "lmdb" StoreBackend record: one LmStore per bound
 *	array, one database of a shared LmEnv (env.cpp). Every operation is one
 *	LMDB transaction, begun and ended within the call: a write returns only
 *	after its commit (flushed to disk unless the address asked otherwise),
 *	so an acknowledged value survives a crash and a value is never half
 *	written.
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

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lmdbInt.h"

namespace {

struct LmStore {
    LmEnv *env;
    MDB_dbi dbi;
    char *dbName;           /* Tcl_Alloc or NULL: the claim given back at close */
    char *lastError;        /* Tcl_Alloc or NULL */
    char *walkStored;       /* Tcl_Alloc or NULL: LMDB key of the last entry walked */
    size_t walkStoredLength;
    char *walkKey;          /* Tcl_Alloc or NULL: its array key, handed out */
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
size_t LmShortMax(const LmStore *s)
{
    size_t limit = s->env->maxKey < lmShortKeyLimit ? s->env->maxKey : lmShortKeyLimit;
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
int LmFind(LmStore *s, MDB_txn *txn, const char *key, size_t n, LmSlot *slot)
{
    if (n <= LmShortMax(s)) {
        slot->hashed = false;
        slot->stored[0] = 'k';
        memcpy(slot->stored + 1, key, n);
        slot->storedVal.mv_data = slot->stored;
        slot->storedVal.mv_size = n + 1;
        return mdb_get(txn, s->dbi, &slot->storedVal, &slot->value);
    }
    slot->hashed = true;
    slot->stored[0] = 'h';
    LmPut32(slot->stored + 1, LmHash(key, n));
    LmPut32(slot->stored + 5, 0);
    slot->storedVal.mv_data = slot->stored;
    slot->storedVal.mv_size = lmHashedKeyLength;

    MDB_cursor *cursor;
    int rc = mdb_cursor_open(txn, s->dbi, &cursor);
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
void LmFail(LmStore *s, const char *what, const char *key, const char *reason)
{
    if (s->lastError != NULL) {
        Tcl_Free(s->lastError);
    }
    size_t keyLength = key ? strlen(key) : 0;
    bool cut = keyLength > 60;
    size_t n = strlen(what) + (cut ? 60 : keyLength) + strlen(s->env->path) + strlen(reason) + 40;
    s->lastError = (char *)Tcl_Alloc(n);
    if (key == NULL) {
        snprintf(s->lastError, n, "lmdb: %s in %s: %s", what, s->env->path, reason);
    } else {
        snprintf(s->lastError, n, "lmdb: %s \"%.*s%s\" in %s: %s", what,
                (int)(cut ? 60 : keyLength), key, cut ? "..." : "", s->env->path, reason);
    }
}

/*
 * Runs op in one transaction of the store's environment (read-only when
 * write is false), growing the map and starting again when it is full, and
 * adopting the size another process gave it. op returns 0 or LMDB's error;
 * a write is committed when op returns 0. Returns 0 or LMDB's error.
 */
template <typename Op>
int LmTransact(LmStore *s, bool write, size_t need, Op op)
{
    int rc = 0;
    for (int attempt = 0; attempt < lmAttempts; attempt++) {
        LmGateEnter(s->env);
        size_t seen = s->env->mapSize;  /* fixed while the gate is held */
        MDB_txn *txn;
        rc = mdb_txn_begin(s->env->env, NULL, write ? 0 : MDB_RDONLY, &txn);
        if (rc == 0) {
            rc = op(txn);
            if (rc == 0 && write) {
                rc = mdb_txn_commit(txn);   /* frees txn on failure too */
            } else {
                mdb_txn_abort(txn);
            }
        }
        LmGateLeave(s->env);
        if (rc == MDB_MAP_FULL) {
            int grown = LmEnvGrow(s->env, seen, need);
            if (grown != 0) {
                return grown;
            }
        } else if (rc == MDB_MAP_RESIZED) {
            int adopted = LmEnvAdopt(s->env);
            if (adopted != 0) {
                return adopted;
            }
        } else {
            return rc;
        }
    }
    return rc;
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
    char *value = NULL;
    char *walkKey = NULL;
    char *stored = NULL;
    size_t storedLength = 0;
    int rc = LmTransact(s, false, 0, [&](MDB_txn *txn) {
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
            LmFail(s, "can't walk the entries", NULL, mdb_strerror(rc));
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
    char *value = NULL;
    int rc = LmTransact(s, false, 0, [&](MDB_txn *txn) {
        LmSlot slot;
        int rc = LmFind(s, txn, key, strlen(key), &slot);
        if (rc == 0) {
            value = LmCopyOut(&slot.value, lengthPtr);
        }
        return rc;
    });
    if (rc != 0) {
        if (rc != MDB_NOTFOUND) {
            LmFail(s, "can't read", key, mdb_strerror(rc));
        }
        return 1;
    }
    *valuePtr = value;
    return 0;
}

int LmPutValue(ClientData h, const char *key, const char *value, LmLength length)
{
    LmStore *s = (LmStore *)h;
    size_t n = strlen(key);
    size_t valueLength = (size_t)length;
    int rc = LmTransact(s, true, n + valueLength + 64, [&](MDB_txn *txn) {
        LmSlot slot;
        int rc = LmFind(s, txn, key, n, &slot);
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return rc;
        }
        MDB_val data;
        if (!slot.hashed) {
            data.mv_data = (void *)value;
            data.mv_size = valueLength;
            return mdb_put(txn, s->dbi, &slot.storedVal, &data, 0);
        }
        data.mv_size = 4 + n + valueLength;
        rc = mdb_put(txn, s->dbi, &slot.storedVal, &data, MDB_RESERVE);
        if (rc == 0) {
            unsigned char *p = (unsigned char *)data.mv_data;
            LmPut32(p, (uint32_t)n);
            memcpy(p + 4, key, n);
            memcpy(p + 4 + n, value, valueLength);
        }
        return rc;
    });
    if (rc != 0) {
        LmFail(s, "can't write", key, mdb_strerror(rc));
        return -1;
    }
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
    int rc = LmTransact(s, true, 4096, [&](MDB_txn *txn) {
        LmSlot slot;
        int rc = LmFind(s, txn, key, strlen(key), &slot);
        if (rc == 0) {
            rc = mdb_del(txn, s->dbi, &slot.storedVal, NULL);
        }
        return rc;
    });
    if (rc != 0 && rc != MDB_NOTFOUND) {
        LmFail(s, "can't delete", key, mdb_strerror(rc));
        return -1;
    }
    return 0;
}

int LmClose(ClientData h)
{
    LmStore *s = (LmStore *)h;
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
}

void LmFillBackend(StoreBackend *record)
{
    memset(record, 0, sizeof(*record));
    record->typeName = "lmdb";
    record->openStore = LmOpen;
    record->getValue = LmGetValue;
    record->putValue = LmPutValue;
    record->firstEntry = LmFirst;
    record->nextEntry = LmNext;
    record->deleteKey = LmDelete;
    record->closeStore = LmClose;
    record->freeData = LmFreeData;
    record->lastError = LmLastError;
}
