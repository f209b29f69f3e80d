/*
 * core_cmds.cpp --
 *
 *	The core tsv:: commands: set, get, exists, incr, append, pop, move,
 *	unset, names and lock. Element commands reach their element through
 *	SvHeldElement and so work both by name (array key ...) and through an
 *	object handle (handle command ...). Each holds its element's bucket lock
 *	from the look-up to the end, and copies values out of the store under
 *	it; set and incr, the hot ones, do under it only what needs the store.
 */

#include <cstdio>
#include <cstring>

#include "shared/sv.h"

namespace {

/* Sets an integer result on the (unshared, after the reset) result object,
 * so that the hot commands allocate no result object of their own. */
void SvSetIntResult(Tcl_Interp *interp, Tcl_WideInt value)
{
    Tcl_ResetResult(interp);
    Tcl_SetWideIntObj(Tcl_GetObjResult(interp), value);
}

} // namespace

/*
 * tsv::set array key ?value?: with value, stores a copy (creating array and
 * element) and returns value, written through; without, returns a copy.
 * The new value's copy is made before the lock is taken, and the old value
 * freed after it is let go: under the lock the value is only swapped.
 */
int SvSetObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    /* The words before the value: "HANDLE set" or "tsv::set array key". */
    const int off = (clientData != NULL) ? 2 : 3;
    if (objc > off) {
        Tcl_Obj *copy = Sv_DuplicateObj(objv[off]);
        Tcl_IncrRefCount(copy);
        Tcl_Obj *old;
        int rc;
        {
            SvHeldElement held(interp, objc, objv, clientData,
                    SV_CREATE_ARRAY | SV_CREATE_ELEMENT);
            if (held.status != TCL_OK) {
                Tcl_DecrRefCount(copy);
                return TCL_ERROR;
            }
            old = held.container->value;
            held.container->value = copy;
            rc = held.Put(SV_VALUE_CHANGED);
        }
        Tcl_DecrRefCount(old);
        if (rc == TCL_OK) {
            Tcl_SetObjResult(interp, objv[off]);
        }
        return rc;
    }
    Tcl_Obj *copy;
    {
        SvHeldElement held(interp, objc, objv, clientData, 0);
        if (held.status != TCL_OK) {
            return TCL_ERROR;
        }
        copy = Sv_DuplicateObj(held.container->value);
        held.Put(SV_VALUE_SAME);
    }
    Tcl_SetObjResult(interp, copy);
    return TCL_OK;
}

/*
 * tsv::get array key ?varName?: a copy of the value; with varName the copy
 * goes to that variable (set under the bucket lock, so its traces run under
 * it) and the result is 1, or 0 when the element is missing. A variable that
 * cannot be set fails the command with Tcl's message.
 */
static int SvGetBody(Tcl_Interp *interp, SvHeldElement &held, int objc, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    if (held.status != TCL_OK) {
        if (objc == off) {
            return TCL_ERROR;
        }
        SvSetIntResult(interp, 0);
        return TCL_OK;
    }
    Container *c = held.container;
    Tcl_Obj *copy = Sv_DuplicateObj(c->value);
    if (objc == off) {
        Tcl_SetObjResult(interp, copy);
        return held.Put(SV_VALUE_SAME);
    }
    Tcl_IncrRefCount(copy);
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, objv[off], NULL, copy, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(copy);
    if (set == NULL) {
        return held.Put(SV_COMMAND_FAILED);
    }
    SvSetIntResult(interp, 1);
    return held.Put(SV_VALUE_SAME);
}

/* tsv::exists array key: 1 or 0; a missing array is no error. */
static int SvExistsBody(Tcl_Interp *interp, SvHeldElement &held, int, Tcl_Obj *const[], int)
        SV_ELEMENT_BODY
{
    if (held.status == TCL_BREAK) {
        SvSetIntResult(interp, 0);
        return TCL_OK;
    }
    SvSetIntResult(interp, 1);
    return held.Put(SV_VALUE_SAME);
}

/*
 * tsv::incr array key ?count?: adds count (default 1) to the 64-bit value in
 * place, wrapping on overflow; a missing element counts as 0 and is created.
 * A bad count leaves a newly created element in place, empty.
 */
int SvIncrObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    /* The count is the caller's: read before the lock (its message, if bad, under it). */
    const int countWord = (clientData != NULL) ? 2 : 3;
    Tcl_WideInt count = 1;
    bool countOk = objc <= countWord
            || Tcl_GetWideIntFromObj(NULL, objv[countWord], &count) == TCL_OK;
    Tcl_WideInt sum;
    {
        /* One look-up that creates: "new" is decided under the same lock as the sum. */
        SvHeldElement held(interp, objc, objv, clientData, SV_CREATE_ARRAY | SV_CREATE_ELEMENT);
        if (held.status != TCL_OK) {
            return TCL_ERROR;
        }
        Container *c = held.container;
        if (!countOk) {
            Tcl_GetWideIntFromObj(interp, objv[held.off], &count);
            return held.Put(SV_COMMAND_FAILED);
        }
        Tcl_WideInt current = 0;
        if (!held.created && Tcl_GetWideIntFromObj(interp, c->value, &current) != TCL_OK) {
            return held.Put(SV_COMMAND_FAILED);
        }
        sum = (Tcl_WideInt)((Tcl_WideUInt)current + (Tcl_WideUInt)count);
        Tcl_SetWideIntObj(c->value, sum);
        if (held.Put(SV_VALUE_CHANGED) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    SvSetIntResult(interp, sum);
    return TCL_OK;
}

/* tsv::append array key value ?value ...?: appends in place; a copy of the new value. */
static int SvAppendBody(Tcl_Interp *interp, SvHeldElement &held, int objc, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    for (int i = off; i < objc; i++) {
        Tcl_AppendObjToObj(c->value, objv[i]);
    }
    Tcl_SetObjResult(interp, Sv_DuplicateObj(c->value));
    return held.Put(SV_VALUE_CHANGED);
}

/*
 * tsv::pop array key ?varName?: removes the element (also from a bound
 * back-end) and returns its value, or with varName sets the variable and
 * returns 1 (0 when missing). A back-end that refuses the removal leaves the
 * element whole and the command fails with the back-end's text.
 *
 * With varName the element leaves memory only once the variable is set: a
 * variable that cannot be set (an array, a failing write trace) fails the
 * command with Tcl's message and leaves the element in place (a bound
 * back-end, asked first, gets it back). The variable gets a copy, and its
 * traces run under the bucket lock: they may use the element themselves, so
 * the store's value stays unshared while they run, and an element that they
 * changed, replaced or removed (its version moved on) is left as they left
 * it.
 */
static int SvPopBody(Tcl_Interp *interp, SvHeldElement &held, int objc, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    if (held.status != TCL_OK) {
        if (objc == off) {
            return TCL_ERROR;
        }
        SvSetIntResult(interp, 0);
        return TCL_OK;
    }
    /* Ended by the scope: the removal writes nothing through. */
    Container *c = held.container;

    SharedArray *array = c->array;
    if (SvDeleteStoredKey(c) != TCL_OK) {
        SvErrorBackend(interp, array);
        return TCL_ERROR;
    }
    if (objc == off) {
        /* Out of the store, the value object itself is the result: no copy. */
        Tcl_Obj *value = c->value;
        Tcl_IncrRefCount(value);
        SvForgetContainer(c);
        Tcl_SetObjResult(interp, value);
        Tcl_DecrRefCount(value);
        return TCL_OK;
    }

    Tcl_WideUInt version = c->version;
    Tcl_Obj *copy = Sv_DuplicateObj(c->value);
    Tcl_IncrRefCount(copy);
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, objv[off], NULL, copy, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(copy);
    bool untouched = c->array != NULL && c->version == version;
    if (set == NULL) {
        if (untouched && c->array->backend != NULL) {
            /* The element stays: the back-end gets it again. Tcl's message wins. */
            Tcl_Obj *message = Tcl_GetObjResult(interp);
            Tcl_IncrRefCount(message);
            SvCommitContainer(interp, c, SV_VALUE_CHANGED);
            Tcl_SetObjResult(interp, message);
            Tcl_DecrRefCount(message);
        }
        return TCL_ERROR;
    }
    if (untouched) {
        SvForgetContainer(c);
    }
    SvSetIntResult(interp, 1);
    return TCL_OK;
}

/*
 * tsv::move array key newkey: re-keys the element (its container, and so
 * its object handles, stay). A taken new key fails with "key "NEW" exists".
 * With a bound back-end the old key is deleted there and the value written
 * under the new one; a refused delete leaves the element under its old key.
 */
static int SvMoveBody(Tcl_Interp *interp, SvHeldElement &held, int, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    SharedArray *array = c->array;
    const char *newKey = Tcl_GetString(objv[off]);
    int isNew;
    Tcl_HashEntry *newEntry = Tcl_CreateHashEntry(array->elements.Get(), newKey, &isNew);
    if (!isNew) {
        SvErrorKeyExists(interp, array, newKey);
        return held.Put(SV_COMMAND_FAILED);
    }
    if (StoreBackend *be = array->backend) {
        const char *oldKey = (const char *)Tcl_GetHashKey(array->elements.Get(), c->keyEntry);
        if (be->deleteKey(be->storeHandle, oldKey) == -1) {
            Tcl_DeleteHashEntry(newEntry);
            SvErrorBackend(interp, array);
            return held.Put(SV_COMMAND_FAILED);
        }
    }
    Tcl_DeleteHashEntry(c->keyEntry);
    c->keyEntry = newEntry;
    Tcl_SetHashValue(newEntry, c);
    return held.Put(SV_VALUE_CHANGED);
}

/*
 * The core commands on one element, through the one dispatcher (see
 * SvElementCommand). No word count is checked beyond what each needs:
 * words after those a command uses are ignored, as they always were; a body
 * whose row runs it for a missing element too sees held.status TCL_BREAK.
 * set and incr, the hot ones, are handlers of their own (above).
 */
static const SvElementCommand svCoreElementCommands[] = {
    {"get", 0, 0, -1, false, "", SvGetBody, SV_MISSING_RUNS},
    {"exists", 0, 0, -1, false, "", SvExistsBody, SV_MISSING_QUIET},
    {"append", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 1, -1, false, "value ?value ...?",
            SvAppendBody},
    {"pop", 0, 0, -1, false, "", SvPopBody, SV_MISSING_RUNS},
    {"move", 0, 1, -1, false, "newkey", SvMoveBody},
};

/* See sv.h. Called once, by Sv_Init's once-only set-up. */
void SvRegisterCoreElementCommands()
{
    for (const SvElementCommand &row : svCoreElementCommands) {
        Sv_RegisterElementCommand(&row);
    }
}

/*
 * tsv::unset array ?key ...?: removes the keys given (in memory; a key only
 * in the back-end counts as missing), or the whole array. Keys removed before
 * a failure stay removed. A back-end's refusal fails with an empty result.
 */
int SvUnsetObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "array ?key ...?");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    SvHeldArray held(interp, name, 0);
    SharedArray *array = held.array;
    if (array == NULL) {
        return TCL_ERROR;
    }
    if (objc == 2) {
        if (SvDeleteArray(array) != TCL_OK) {
            SvErrorBackendRefused(interp, name);
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    for (int i = 2; i < objc; i++) {
        const char *key = Tcl_GetString(objv[i]);
        Tcl_HashEntry *entry = Tcl_FindHashEntry(array->elements.Get(), key);
        if (entry == NULL) {
            SvNoKeyMessage(interp, name, key);
            return TCL_ERROR;
        }
        if (SvDeleteContainer((Container *)Tcl_GetHashValue(entry)) != TCL_OK) {
            SvErrorBackendRefused(interp, name);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/*
 * tsv::names ?pattern?: names of the shared arrays, by bucket. Through a
 * handle made by tsv::object through another handle, names starting with "."
 * are left out. Locks: each bucket in turn.
 */
int SvNamesObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?pattern?");
        return TCL_ERROR;
    }
    const char *pattern = (objc == 2) ? Tcl_GetString(objv[1]) : NULL;
    bool hideDotNames = false;
    if (Container *handle = (Container *)clientData) {
        /* The flag belongs to the handle's element: read it under its bucket lock. */
        SvHeldBucket held(handle->bucket);
        hideDotNames = handle->hideDotNames;
    }

    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    for (int i = 0; i < SV_BUCKET_COUNT; i++) {
        StoreBucket *bucket = &svBuckets[i];
        SvHeldBucket held(bucket);
        Tcl_HashSearch search;
        for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(bucket->arrayTable.Get(), &search);
                entry != NULL; entry = Tcl_NextHashEntry(&search)) {
            const char *name = (const char *)Tcl_GetHashKey(bucket->arrayTable.Get(), entry);
            if (hideDotNames && name[0] == '.') {
                continue;
            }
            if (pattern != NULL && !Tcl_StringMatch(name, pattern)) {
                continue;
            }
            Tcl_ListObjAppendElement(NULL, list, Tcl_NewStringObj(name, -1));
        }
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/*
 * tsv::lock array arg ?arg ...?: runs the script (the one word, or the words
 * concatenated) with the array's bucket locked, creating the array if
 * missing. Other threads wait for every array of that bucket meanwhile; this
 * thread may use them. The script's code and result are returned unchanged;
 * the lock is released however the script ends.
 * Locks: the array's bucket for the whole script.
 */
int SvLockObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "array arg ?arg...?");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    /* Held through the bucket, not the array: the script may remove the array. */
    SvHeldArray held(interp, name, SV_CREATE_ARRAY);
    /* The script's writes to a bound array are stored as one batch at its end. */
    bool batched = SvBatchBegin(held.array);

    Tcl_Obj *script = (objc == 3) ? Tcl_DuplicateObj(objv[2]) : Tcl_ConcatObj(objc - 2, objv + 2);
    Tcl_IncrRefCount(script);
    Tcl_AllowExceptions(interp);
    int rc = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(script);

    if (rc == TCL_ERROR) {
        LanyxAddEvalErrorLine(interp);
    }
    if (batched) {
        /* Found again by name: the script may have removed or unbound it. */
        if (SharedArray *still = SvArrayInHeldBucket(name)) {
            rc = SvBatchEnd(interp, still, rc);
        }
    }
    return rc;
}
