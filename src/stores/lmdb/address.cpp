/*
 * address.cpp --
 *
 *	The address of an lmdb store: the part of "lmdb:DIR?key=value&..."
 *	after the kind. DIR is the environment's directory (everything before
 *	the first "?"); the options after it are
 *
 *	    db=NAME        the named database NAME instead of the main one
 *	    sync=full      every commit flushed to disk (the default)
 *	    sync=nometa    the meta page not flushed: a system crash may lose
 *	                   the last commit but never the database
 *	    sync=none      nothing flushed: safe against a process crash only
 *	    readonly=0|1   open the environment read-only
 *	    mapsize=N      first size of the map, in bytes (K, M or G suffix)
 *	    maxsize=N      the map grows up to N bytes and no further
 *	    maxdbs=N       named databases the environment can hold (64)
 *
 *	A malformed or unknown option makes the address malformed.
 */

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lmdbInt.h"

namespace {

/* Parses a size in bytes with an optional K, M or G suffix; false when malformed. */
bool LmParseSize(const char *text, size_t *out)
{
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno != 0) {
        return false;
    }
    unsigned shift = 0;
    switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; end++; break;
    case 'm': case 'M': shift = 20; end++; break;
    case 'g': case 'G': shift = 30; end++; break;
    default: return false;
    }
    if (*end != '\0' || n > (~0ULL >> shift)) {
        return false;
    }
    *out = (size_t)(n << shift);
    return true;
}

/* Applies one "key=value" option; false when it is malformed or unknown. */
bool LmParseOption(const char *key, const char *value, LmAddress *a)
{
    size_t n;
    if (strcmp(key, "db") == 0) {
        if (*value == '\0') {
            return false;
        }
        if (a->dbName != NULL) {
            Tcl_Free(a->dbName);
        }
        a->dbName = LmCopy(value, strlen(value));
        return true;
    }
    if (strcmp(key, "sync") == 0) {
        static const char *const names[] = {"full", "nometa", "none"};
        for (int i = 0; i < 3; i++) {
            if (strcmp(value, names[i]) == 0) {
                a->sync = (LmSync)i;
                return true;
            }
        }
        return false;
    }
    if (strcmp(key, "readonly") == 0) {
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            return false;
        }
        a->readOnly = value[0] == '1';
        return true;
    }
    if (strcmp(key, "mapsize") == 0 || strcmp(key, "maxsize") == 0) {
        if (!LmParseSize(value, &n) || n == 0) {
            return false;
        }
        (strcmp(key, "mapsize") == 0 ? a->mapSize : a->maxSize) = n;
        return true;
    }
    if (strcmp(key, "maxdbs") == 0) {
        if (!LmParseSize(value, &n) || n == 0 || n > 32767) {
            return false;
        }
        a->maxDbs = (unsigned)n;
        return true;
    }
    return false;
}

} // namespace

char *LmCopy(const char *bytes, size_t n)
{
    char *s = (char *)Tcl_Alloc(n + 1);
    memcpy(s, bytes, n);
    s[n] = '\0';
    return s;
}

bool LmAddressParse(const char *address, LmAddress *out)
{
    memset(out, 0, sizeof(*out));
    out->sync = LM_SYNC_FULL;
    out->maxDbs = 64;
    if (address == NULL) {
        return false;
    }
    const char *query = strchr(address, '?');
    size_t dirLength = query ? (size_t)(query - address) : strlen(address);
    if (dirLength == 0) {
        return false;
    }
    out->dir = LmCopy(address, dirLength);
    if (query != NULL) {
        /* One writable copy of the options, cut at every "&" and "=". */
        char *options = LmCopy(query + 1, strlen(query + 1));
        bool ok = true;
        for (char *item = options; ok && item != NULL;) {
            char *next = strchr(item, '&');
            if (next != NULL) {
                *next++ = '\0';
            }
            char *eq = strchr(item, '=');
            if (eq == NULL) {
                ok = false;
                break;
            }
            *eq = '\0';
            ok = LmParseOption(item, eq + 1, out);
            item = next;
        }
        Tcl_Free(options);
        if (!ok) {
            LmAddressFree(out);
            return false;
        }
    }
    if (out->maxSize != 0 && out->mapSize > out->maxSize) {
        out->mapSize = out->maxSize;
    }
    return true;
}

void LmAddressFree(LmAddress *address)
{
    if (address->dir != NULL) {
        Tcl_Free(address->dir);
    }
    if (address->dbName != NULL) {
        Tcl_Free(address->dbName);
    }
    address->dir = address->dbName = NULL;
}
