/*
 * array_cmd.cpp --
 *
 *	tsv::array: a shared array as a whole. Fills and refills it from pairs,
 *	lists its keys and values, reports size and existence, and binds it to
 *	and unbinds it from a persistent-store back-end.
 */

#include <cstring>

#include "shared/sv.h"

namespace {

/*
 * Serialises binds. A bind scans every bucket for another array bound to the
 * same handle; it does so holding no bucket lock (its own array's bucket is
 * taken only afterwards), so two binds cannot wait for each other's bucket,
 * and this mutex makes the scan and the binding one step for other binds.
 * Order: bindMutex, then bucket locks, then svMutex.
 */
LxMutex bindMutex;

constexpr const char *arrayOptions[] = {
    "set", "reset", "get", "names", "size", "exists", "isbound", "bind", "unbind", NULL,
};
enum { ARR_SET, ARR_RESET, ARR_GET, ARR_NAMES, ARR_SIZE, ARR_EXISTS, ARR_ISBOUND, ARR_BIND,
       ARR_UNBIND };

/* The removals (reset) and writes of set and reset. */
int SvArrayFill(Tcl_Interp *interp, SharedArray *array, bool reset, Tcl_Size count,
        Tcl_Obj *const *items) LANYX_REQUIRES(svBucketLocks)
{
    if (reset && SvFlushArray(array) != TCL_OK) {
        if (array->backend != NULL) {
            SvErrorBackend(interp, array);
        }
        return TCL_ERROR;
    }
    for (Tcl_Size i = 0; i < count; i += 2) {
        Container *c = SvAcquireContainer(array, Tcl_GetString(items[i]), SV_CREATE_ELEMENT);
        Tcl_Obj *copy = Sv_DuplicateObj(items[i + 1]);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(c->value);
        c->value = copy;
        if (SvCommitContainer(interp, c, SV_VALUE_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/* set and reset: held.array is the array or NULL (missing; then made here). */
int SvArraySet(Tcl_Interp *interp, SvHeldArray &held, const char *name, bool reset, int objc,
        Tcl_Obj *const objv[]) LANYX_REQUIRES(svBucketLocks)
{
    Tcl_Size count = objc - 3;
    Tcl_Obj *const *items = objv + 3;
    Tcl_Obj **listItems;
    if (count == 1) {
        if (Tcl_ListObjGetElements(interp, objv[3], &count, &listItems) != TCL_OK) {
            return TCL_ERROR;
        }
        items = listItems;
    }
    if (count % 2 != 0) {
        SvErrorOddList(interp, name);
        return TCL_ERROR;
    }
    SharedArray *array = held.array ? held.array : held.Find(SV_CREATE_ARRAY);
    /* A bound array's removals and writes are stored as one batch. */
    bool batched = SvBatchBegin(array);
    int rc = SvArrayFill(interp, array, reset, count, items);
    return batched ? SvBatchEnd(interp, array, rc) : rc;
}

/* get and names: keys matching pattern (all without one), with copies of the values for get. */
int SvArrayGet(Tcl_Interp *interp, SharedArray *array, bool withValues, int objc,
        Tcl_Obj *const objv[]) LANYX_REQUIRES(svBucketLocks)
{
    if (array == NULL) {
        return TCL_OK;
    }
    const char *pattern = (objc > 3) ? Tcl_GetString(objv[3]) : NULL;
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(array->elements.Get(), &search); entry != NULL;
            entry = Tcl_NextHashEntry(&search)) {
        const char *key = (const char *)Tcl_GetHashKey(array->elements.Get(), entry);
        if (pattern != NULL && !Tcl_StringMatch(key, pattern)) {
            continue;
        }
        Tcl_ListObjAppendElement(NULL, list, Tcl_NewStringObj(key, -1));
        if (withValues) {
            Container *c = (Container *)Tcl_GetHashValue(entry);
            Tcl_ListObjAppendElement(NULL, list, Sv_DuplicateObj(c->value));
        }
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* Whether any array of any bucket is bound to handle. Locks: each bucket in turn. */
bool SvHandleInUse(const char *handle)
{
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        StoreBucket *bucket = &svBuckets[i];
        SvHeldBucket held(bucket);
        Tcl_HashSearch search;
        for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(bucket->arrayTable.Get(), &search);
                entry != NULL; entry = Tcl_NextHashEntry(&search)) {
            SharedArray *array = (SharedArray *)Tcl_GetHashValue(entry);
            if (array->boundAddress != NULL && array->backend != NULL
                    && strcmp(array->boundAddress, handle) == 0) {
                return true;
            }
        }
    }
    return false;
}

/*
 * Opens a store for handle ("kind:address" or "kind") with the first
 * registered kind of that name. Returns the array's private copy of the
 * record, with the kind's optional operations in *hooksPtr, or NULL with
 * the back-end's reason (when it gives one) appended to reason.
 * Locks: svMutex.
 */
StoreBackend *SvOpenBackend(const char *handle, const SvPsStoreHooks **hooksPtr,
        Tcl_DString *reason)
{
    const char *colon = strchr(handle, ':');
    size_t typeLength = colon ? (size_t)(colon - handle) : strlen(handle);
    const char *address = colon ? colon + 1 : NULL;

    TclMutexGuard lock(&svMutex);
    for (StoreBackend *kind = svPsStore; kind != NULL; kind = kind->link) {
        if (strlen(kind->typeName) != typeLength
                || strncmp(kind->typeName, handle, typeLength) != 0) {
            continue;
        }
        const SvPsStoreHooks *hooks = SvKindHooks(kind);
        kind->storeHandle = kind->openStore(address);
        if (kind->storeHandle == NULL) {
            if (hooks != NULL && hooks->openError != NULL) {
                if (const char *why = hooks->openError()) {
                    Tcl_DStringAppend(reason, why, -1);
                }
            }
            return NULL;
        }
        StoreBackend *copy = (StoreBackend *)Tcl_Alloc(sizeof(StoreBackend));
        memcpy(copy, kind, sizeof(StoreBackend));
        copy->link = NULL;
        *hooksPtr = hooks;
        return copy;
    }
    return NULL;
}

/* Forgets the array's closed store: the array is unbound again. */
void SvForgetBackend(SharedArray *array) LANYX_REQUIRES(svBucketLocks)
{
    Tcl_Free((char *)array->backend);
    array->backend = NULL;
    array->hooks = NULL;
    array->batchDepth = 0;
    if (array->boundAddress != NULL) {
        Tcl_Free(array->boundAddress);
        array->boundAddress = NULL;
    }
}

/* Closes the array's store and forgets it; the close's own refusal is not reported. */
void SvDropBackend(SharedArray *array) LANYX_REQUIRES(svBucketLocks)
{
    array->backend->closeStore(array->backend->storeHandle);
    SvForgetBackend(array);
}

/*
 * bind array handle. The array's own bucket is not held during the scan
 * for the handle; see bindMutex. A bind that fails leaves the array as it
 * was: when the store refuses an element already in memory, the store is
 * closed again, and the array stays unbound with its elements as they were
 * (none of the store's keys loaded).
 * Locks: bindMutex, each bucket in turn, svMutex, then the array's bucket.
 */
int SvArrayBind(Tcl_Interp *interp, const char *name, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4) {
        Tcl_WrongNumArgs(interp, 2, objv, "array handle");
        return TCL_ERROR;
    }
    const char *handle = Tcl_GetString(objv[3]);
    TclMutexGuard bindLock(&bindMutex);

    bool bound;
    {
        SvHeldArray held(interp, name, SV_NO_MESSAGE);
        bound = held.array != NULL && held.array->backend != NULL;
    }
    if (bound) {
        SvErrorBound(interp, name, true);
        return TCL_ERROR;
    }
    const SvPsStoreHooks *hooks = NULL;
    Tcl_DString reason;
    Tcl_DStringInit(&reason);
    StoreBackend *be = SvHandleInUse(handle) ? NULL : SvOpenBackend(handle, &hooks, &reason);
    if (be == NULL) {
        SvErrorOpenStore(interp, handle, Tcl_DStringValue(&reason));
        Tcl_DStringFree(&reason);
        return TCL_ERROR;
    }

    SvHeldArray held(interp, name, SV_CREATE_ARRAY);
    SharedArray *array = held.array;
    array->backend = be;
    array->hooks = hooks;
    if (array->boundAddress != NULL) {
        Tcl_Free(array->boundAddress);
    }
    array->boundAddress = strcpy(LanyxTclAlloc(strlen(handle) + 1), handle);

    /* What is in memory goes to the store, as one batch, acknowledged here ... */
    bool batched = SvBatchBegin(array);
    int rc = TCL_OK;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(array->elements.Get(), &search);
            entry != NULL && rc == TCL_OK; entry = Tcl_NextHashEntry(&search)) {
        rc = SvCommitContainer(interp, (Container *)Tcl_GetHashValue(entry), SV_VALUE_CHANGED);
    }
    if (batched) {
        rc = SvBatchEnd(interp, array, rc);
    }
    rc = SvWaitWrites(interp, rc);
    if (rc != TCL_OK) {
        SvDropBackend(array);
        return TCL_ERROR;
    }
    /*
     * ... and what is only in the store comes to memory, once the walk has
     * gone through: a walk that fails half-way leaves the elements as they
     * were, and the array unbound.
     */
    Tcl_Obj *keys = Tcl_NewObj();
    Tcl_IncrRefCount(keys);
    char *key, *value;
    int length;
    for (int more = be->firstEntry(be->storeHandle, &key, &value, &length); more == 0;
            more = be->nextEntry(be->storeHandle, &key, &value, &length)) {
        be->freeData(value);
        Tcl_ListObjAppendElement(NULL, keys, Tcl_NewStringObj(key, -1));
    }
    const char *walkFailed = hooks != NULL && hooks->walkError != NULL
            ? hooks->walkError(be->storeHandle) : NULL;
    if (walkFailed != NULL) {
        Tcl_ResetResult(interp);
        SvErrorOpenStore(interp, handle, walkFailed);
        Tcl_DecrRefCount(keys);
        SvDropBackend(array);
        return TCL_ERROR;
    }
    /* A key that the store cannot read fails the bind alike: the elements
     * loaded so far are let go from memory again. */
    Tcl_Size count;
    Tcl_Obj **items;
    Tcl_ListObjGetElements(NULL, keys, &count, &items);
    Container **loaded = (Container **)Tcl_Alloc(sizeof(Container *) * (count + 1));
    Tcl_Size made = 0;
    const char *failed = NULL;
    for (Tcl_Size i = 0; i < count && failed == NULL; i++) {
        const char *key = Tcl_GetString(items[i]);
        bool isNew = Tcl_FindHashEntry(array->elements.Get(), key) == NULL;
        Container *c = SvAcquireContainer(array, key, SV_CREATE_ELEMENT, NULL, &failed);
        if (c != NULL && isNew) {
            loaded[made++] = c;
        }
    }
    if (failed != NULL) {
        Tcl_ResetResult(interp);
        SvErrorOpenStore(interp, handle, failed);
        SvDropBackend(array);
        for (Tcl_Size i = 0; i < made; i++) {
            SvForgetContainer(loaded[i]);
        }
    }
    Tcl_Free((char *)loaded);
    Tcl_DecrRefCount(keys);
    return failed != NULL ? TCL_ERROR : TCL_OK;
}

} // namespace

/*
 * tsv::array option array ?arg ...?
 * Locks: the array's bucket for the command (bind: see SvArrayBind).
 */
int SvArrayObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "option array");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[2]);
    SvHeldArray held(interp, name, SV_NO_MESSAGE);
    SharedArray *array = held.array;

    Tcl_ResetResult(interp);
    int option;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], arrayOptions, sizeof(char *), "option", 0,
                &option) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (option) {
    case ARR_SET:
    case ARR_RESET:
        return SvArraySet(interp, held, name, option == ARR_RESET, objc, objv);
    case ARR_GET:
    case ARR_NAMES:
        return SvArrayGet(interp, array, option == ARR_GET, objc, objv);
    case ARR_SIZE:
        Tcl_SetWideIntObj(Tcl_GetObjResult(interp), array ? array->elements.Get()->numEntries : 0);
        return TCL_OK;
    case ARR_EXISTS:
        Tcl_SetIntObj(Tcl_GetObjResult(interp), array != NULL);
        return TCL_OK;
    case ARR_ISBOUND:
        Tcl_SetIntObj(Tcl_GetObjResult(interp), array != NULL && array->backend != NULL);
        return TCL_OK;
    case ARR_BIND:
        /* The scan for the handle must not run while this bucket is held. */
        held.Release();
        return SvArrayBind(interp, name, objc, objv);
    case ARR_UNBIND:
        if (array == NULL || array->backend == NULL) {
            SvErrorBound(interp, name, false);
            return TCL_ERROR;
        }
        if (array->backend->closeStore(array->backend->storeHandle) == -1) {
            SvErrorBackend(interp, array);
            return TCL_ERROR;
        }
        SvForgetBackend(array);
        return TCL_OK;
    }
    return TCL_OK;
}
