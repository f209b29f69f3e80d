/*
 * memstore.cpp --
 *
 *	Package Lanyxtest: a persistent-store back-end for the tests, kind "mem".
 *	"mem:NAME" opens (creating it if needed) the in-memory store NAME, which
 *	lives as long as the process and keeps its contents across unbind and
 *	bind. A NAME beginning with "failopen" cannot be opened. In every store,
 *	writes and deletes of keys beginning with "fail" are refused, and the
 *	store's last error is then "mem: refused KEY"; a walk that comes to a key
 *	beginning with "failwalk" stops there, as a store that cannot read on
 *	would, and says so through the walkError operation ("mem: can't walk past
 *	KEY"), and a read of a key beginning with "unreadable" fails and says so
 *	through readError ("mem: can't read KEY"). Each store has its own
 *	mutex, so arrays of different buckets may use stores at the same time.
 *
 *	lanyxtest::mem get|exists NAME KEY, keys NAME, put NAME KEY VALUE and
 *	clear NAME look at and prepare a store's contents; put bypasses the
 *	refusals.
 */

#include <cstring>

#include "core/lanyxCompat.h"
#include "shared/psstore.h"

namespace {

struct MemValue {
    int length;
    char bytes[1];          /* length bytes and a zero byte */
};

struct MemStore {
    Tcl_Mutex lock;
    Tcl_HashTable data;     /* key -> MemValue (Tcl_Alloc) */
    Tcl_HashSearch walk;
    char *lastError;        /* Tcl_Alloc, or NULL */
    bool walkFailed;        /* the last walk stopped at a "failwalk" key */
    bool readFailed;        /* the last read was of an "unreadable" key */
};

/* name -> MemStore; stores are never freed. */
Tcl_Mutex storesMutex = NULL;
Tcl_HashTable stores;
bool storesReady = false;
bool registered = false;
Tcl_Mutex registerMutex = NULL;   /* guards registered */

struct Guard {
    explicit Guard(Tcl_Mutex *m) : mutex(m) { Tcl_MutexLock(mutex); }
    ~Guard() { Tcl_MutexUnlock(mutex); }
    Tcl_Mutex *mutex;
};

MemStore *MemFind(const char *name, bool create)
{
    Guard g(&storesMutex);
    if (!storesReady) {
        Tcl_InitHashTable(&stores, TCL_STRING_KEYS);
        storesReady = true;
    }
    if (!create) {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&stores, name);
        return e ? (MemStore *)Tcl_GetHashValue(e) : NULL;
    }
    int isNew;
    Tcl_HashEntry *e = Tcl_CreateHashEntry(&stores, name, &isNew);
    if (isNew) {
        MemStore *s = (MemStore *)Tcl_Alloc(sizeof(MemStore));
        memset(s, 0, sizeof(*s));
        Tcl_InitHashTable(&s->data, TCL_STRING_KEYS);
        Tcl_SetHashValue(e, s);
    }
    return (MemStore *)Tcl_GetHashValue(e);
}

char *MemCopyOut(MemValue *v, int *lengthPtr)
{
    char *out = LanyxTclAlloc(v->length + 1);
    memcpy(out, v->bytes, v->length + 1);
    *lengthPtr = v->length;
    return out;
}

/* Caller holds the store's lock. */
void MemPutLocked(MemStore *s, const char *key, const char *value, int length)
{
    MemValue *v = (MemValue *)Tcl_Alloc(sizeof(MemValue) + length);
    v->length = length;
    memcpy(v->bytes, value, length);
    v->bytes[length] = '\0';
    int isNew;
    Tcl_HashEntry *e = Tcl_CreateHashEntry(&s->data, key, &isNew);
    if (!isNew) {
        Tcl_Free((char *)Tcl_GetHashValue(e));
    }
    Tcl_SetHashValue(e, v);
}

/* Sets the store's last error to prefix and key. Caller holds the store's lock. */
void MemFail(MemStore *s, const char *prefix, const char *key)
{
    if (s->lastError != NULL) {
        Tcl_Free(s->lastError);
    }
    s->lastError = LanyxTclAlloc(strlen(prefix) + strlen(key) + 1);
    strcpy(s->lastError, prefix);
    strcat(s->lastError, key);
}

/* Refuses keys that begin with "fail". Caller holds the store's lock. */
bool MemRefuse(MemStore *s, const char *key)
{
    if (strncmp(key, "fail", 4) != 0) {
        return false;
    }
    MemFail(s, "mem: refused ", key);
    return true;
}

ClientData MemOpen(const char *address)
{
    if (address == NULL || strncmp(address, "failopen", 8) == 0) {
        return NULL;
    }
    return MemFind(address, true);
}

int MemGet(ClientData h, const char *key, char **valuePtr, SvPsLength *lengthPtr)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    s->readFailed = strncmp(key, "unreadable", 10) == 0;
    if (s->readFailed) {
        MemFail(s, "mem: can't read ", key);
        return 1;
    }
    Tcl_HashEntry *e = Tcl_FindHashEntry(&s->data, key);
    if (e == NULL) {
        return 1;
    }
    *valuePtr = MemCopyOut((MemValue *)Tcl_GetHashValue(e), lengthPtr);
    return 0;
}

int MemPut(ClientData h, const char *key, const char *value, SvPsLength length)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    if (MemRefuse(s, key)) {
        return -1;
    }
    MemPutLocked(s, key, value, length);
    return 0;
}

int MemDeliver(MemStore *s, Tcl_HashEntry *e, char **keyPtr, char **valuePtr, int *lengthPtr)
{
    if (e == NULL) {
        return 1;
    }
    const char *key = (const char *)Tcl_GetHashKey(&s->data, e);
    if (strncmp(key, "failwalk", 8) == 0) {
        MemFail(s, "mem: can't walk past ", key);
        s->walkFailed = true;
        return 1;
    }
    *keyPtr = (char *)Tcl_GetHashKey(&s->data, e);
    *valuePtr = MemCopyOut((MemValue *)Tcl_GetHashValue(e), lengthPtr);
    return 0;
}

int MemFirst(ClientData h, char **keyPtr, char **valuePtr, SvPsLength *lengthPtr)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    s->walkFailed = false;
    return MemDeliver(s, Tcl_FirstHashEntry(&s->data, &s->walk), keyPtr, valuePtr, lengthPtr);
}

int MemNext(ClientData h, char **keyPtr, char **valuePtr, SvPsLength *lengthPtr)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    return MemDeliver(s, Tcl_NextHashEntry(&s->walk), keyPtr, valuePtr, lengthPtr);
}

int MemDelete(ClientData h, const char *key)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    if (MemRefuse(s, key)) {
        return -1;
    }
    if (Tcl_HashEntry *e = Tcl_FindHashEntry(&s->data, key)) {
        Tcl_Free((char *)Tcl_GetHashValue(e));
        Tcl_DeleteHashEntry(e);
    }
    return 0;
}

int MemClose(ClientData)
{
    return 0;
}

void MemFreeData(char *data)
{
    Tcl_Free(data);
}

const char *MemLastError(ClientData h)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    return s->lastError ? s->lastError : "";
}

const char *MemReadError(ClientData h)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    return s->readFailed ? s->lastError : NULL;
}

const char *MemWalkError(ClientData h)
{
    MemStore *s = (MemStore *)h;
    Guard g(&s->lock);
    return s->walkFailed ? s->lastError : NULL;
}

/* lanyxtest::mem get|exists NAME KEY | keys NAME | put NAME KEY VALUE | clear NAME */
int MemObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const subs[] = {"get", "exists", "keys", "put", "clear", NULL};
    enum { M_GET, M_EXISTS, M_KEYS, M_PUT, M_CLEAR };
    static const int wantArgs[] = {4, 4, 3, 5, 3};
    int sub;
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand name ?arg ...?");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], subs, sizeof(char *), "subcommand", 0, &sub)
            != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc != wantArgs[sub]) {
        Tcl_WrongNumArgs(interp, 2, objv, sub == M_PUT ? "name key value"
                : (sub == M_GET || sub == M_EXISTS) ? "name key" : "name");
        return TCL_ERROR;
    }
    MemStore *s = MemFind(Tcl_GetString(objv[2]), sub == M_PUT);
    if (s == NULL) {
        if (sub == M_EXISTS || sub == M_KEYS || sub == M_CLEAR) {
            return TCL_OK;
        }
        Tcl_AppendResult(interp, "no store ", Tcl_GetString(objv[2]), (char *)NULL);
        return TCL_ERROR;
    }
    Guard g(&s->lock);
    switch (sub) {
    case M_GET:
    case M_EXISTS: {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&s->data, Tcl_GetString(objv[3]));
        if (sub == M_EXISTS) {
            Tcl_SetObjResult(interp, Tcl_NewIntObj(e != NULL));
            return TCL_OK;
        }
        if (e == NULL) {
            Tcl_AppendResult(interp, "no key ", Tcl_GetString(objv[3]), (char *)NULL);
            return TCL_ERROR;
        }
        MemValue *v = (MemValue *)Tcl_GetHashValue(e);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(v->bytes, v->length));
        return TCL_OK;
    }
    case M_KEYS: {
        Tcl_Obj *list = Tcl_NewListObj(0, NULL);
        Tcl_HashSearch search;
        for (Tcl_HashEntry *e = Tcl_FirstHashEntry(&s->data, &search); e != NULL;
                e = Tcl_NextHashEntry(&search)) {
            Tcl_ListObjAppendElement(NULL, list,
                    Tcl_NewStringObj((char *)Tcl_GetHashKey(&s->data, e), -1));
        }
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    case M_PUT: {
        Tcl_Size length;
        const char *value = Tcl_GetStringFromObj(objv[4], &length);
        MemPutLocked(s, Tcl_GetString(objv[3]), value, length);
        return TCL_OK;
    }
    case M_CLEAR: {
        Tcl_HashSearch search;
        for (Tcl_HashEntry *e = Tcl_FirstHashEntry(&s->data, &search); e != NULL;
                e = Tcl_NextHashEntry(&search)) {
            Tcl_Free((char *)Tcl_GetHashValue(e));
            Tcl_DeleteHashEntry(e);
        }
        return TCL_OK;
    }
    }
    return TCL_OK;
}

} // namespace

extern "C" DLLEXPORT int Lanyxtest_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL) {
        return TCL_ERROR;
    }
    if (Tcl_PkgRequire(interp, "Lanyx", NULL, 0) == NULL) {
        return TCL_ERROR;
    }
    const SvPsStoreApi *api = (const SvPsStoreApi *)Tcl_GetAssocData(interp, SV_PSSTORE_ASSOC, NULL);
    if (api == NULL) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Lanyx offers no persistent-store registration", -1));
        return TCL_ERROR;
    }
    {
        /*
         * A lock of its own: Lanyx holds its store mutex while it calls
         * MemOpen, which takes storesMutex, so registering (which takes the
         * store mutex) must not happen under storesMutex.
         */
        Guard g(&registerMutex);
        if (!registered) {
            StoreBackend record;
            memset(&record, 0, sizeof(record));
            record.typeName = "mem";
            record.openStore = MemOpen;
            record.getValue = MemGet;
            record.putValue = MemPut;
            record.firstEntry = MemFirst;
            record.nextEntry = MemNext;
            record.deleteKey = MemDelete;
            record.closeStore = MemClose;
            record.freeData = MemFreeData;
            record.lastError = MemLastError;
            /* With the walk's report when this Lanyx takes optional operations. */
            const SvPsStoreHooksApi *hapi = (const SvPsStoreHooksApi *)Tcl_GetAssocData(
                    interp, SV_PSSTORE_HOOKS_ASSOC, NULL);
            if (hapi != NULL) {
                SvPsStoreHooks hooks;
                memset(&hooks, 0, sizeof(hooks));
                hooks.walkError = MemWalkError;
                hooks.readError = MemReadError;
                hapi->registerPsStoreHooks(&record, &hooks);
            } else {
                api->registerPsStore(&record);
            }
            registered = true;
        }
    }
    Tcl_CreateObjCommand(interp, "lanyxtest::mem", MemObjCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "Lanyxtest", "1.0");
}
