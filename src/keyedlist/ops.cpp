/*
 * ops.cpp --
 *
 *	Get, set, delete and list keys along a dotted key path, one level at a
 *	time, and the module initialiser. A path is split at its first "." only;
 *	an empty component names the entry whose key is the empty string.
 *
 *	Values that a path descends into are parsed into keyed lists on the way.
 *	The changing operations make each nested level private (copy it when it
 *	is shared) just before they descend into it, so that other holders of a
 *	level never see the change.
 */

#include "lanyx.h"
#include "keyedlist/keylInt.h"

/* Makes objPtr a keyed list unless it is one; TCL_ERROR with the parse message. */
static int KeylConvert(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    if (objPtr->typePtr == &keyedListType) {
        return TCL_OK;
    }
    return SetKeyedListFromAny(interp, objPtr);
}

/* Frees an object that nothing holds a reference to. */
static void KeylDiscard(Tcl_Obj *objPtr)
{
    Tcl_IncrRefCount(objPtr);
    Tcl_DecrRefCount(objPtr);
}

/* Replaces a shared entry value by a private copy of it, of the same content. */
static void KeylMakeValuePrivate(KeyedListEntry *entry)
{
    if (Tcl_IsShared(entry->value)) {
        Tcl_Obj *copy = Tcl_DuplicateObj(entry->value);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(entry->value);
        entry->value = copy;
    }
}

int TclX_KeyedListGet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **valuePtr)
{
    if (KeylConvert(interp, keylPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
    const char *rest;
    int index = FindKeyedListEntry(repPtr, path, NULL, &rest);
    if (index < 0) {
        *valuePtr = NULL;
        return TCL_BREAK;
    }
    if (rest == NULL) {
        *valuePtr = repPtr->items[index].value;
        return TCL_OK;
    }
    return TclX_KeyedListGet(interp, repPtr->items[index].value, rest, valuePtr);
}

int TclX_KeyedListSet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj *valuePtr)
{
    if (KeylConvert(interp, keylPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
    int keyLen;
    const char *rest;
    int index = FindKeyedListEntry(repPtr, path, &keyLen, &rest);

    if (rest == NULL) {
        /* The new reference first: valuePtr may be the value it replaces. */
        Tcl_IncrRefCount(valuePtr);
        KeyedListEntry *entry;
        if (index >= 0) {
            entry = &repPtr->items[index];
            Tcl_Free(entry->keyText);
            Tcl_DecrRefCount(entry->value);
        } else {
            EnsureKeyedListSpace(repPtr, 1);
            entry = &repPtr->items[repPtr->size++];
        }
        entry->keyText = TclX_KeyCopy(path, keyLen);
        entry->value = valuePtr;
        Tcl_InvalidateStringRep(keylPtr);
        return TCL_OK;
    }

    if (index >= 0) {
        KeyedListEntry *entry = &repPtr->items[index];
        KeylMakeValuePrivate(entry);
        int result = TclX_KeyedListSet(interp, entry->value, rest, valuePtr);
        if (result == TCL_OK) {
            Tcl_InvalidateStringRep(keylPtr);
        }
        return result;
    }

    Tcl_Obj *levelPtr = TclX_NewKeyedListObj();
    Tcl_IncrRefCount(levelPtr);
    if (TclX_KeyedListSet(interp, levelPtr, rest, valuePtr) != TCL_OK) {
        Tcl_DecrRefCount(levelPtr);
        return TCL_ERROR;
    }
    EnsureKeyedListSpace(repPtr, 1);
    KeyedListEntry *entry = &repPtr->items[repPtr->size++];
    entry->keyText = TclX_KeyCopy(path, keyLen);
    entry->value = levelPtr;            /* takes the reference taken above */
    Tcl_InvalidateStringRep(keylPtr);
    return TCL_OK;
}

int TclX_KeyedListDelete(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path)
{
    if (KeylConvert(interp, keylPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
    const char *rest;
    int index = FindKeyedListEntry(repPtr, path, NULL, &rest);
    if (index < 0) {
        return TCL_BREAK;
    }
    if (rest == NULL) {
        DeleteKeyedListEntry(repPtr, index);
        Tcl_InvalidateStringRep(keylPtr);
        return TCL_OK;
    }

    KeyedListEntry *entry = &repPtr->items[index];
    KeylMakeValuePrivate(entry);
    int result = TclX_KeyedListDelete(interp, entry->value, rest);
    if (result == TCL_OK) {
        if (KeyedListRepOf(entry->value)->size == 0) {
            DeleteKeyedListEntry(repPtr, index);
        }
        Tcl_InvalidateStringRep(keylPtr);
    }
    return result;
}

int TclX_KeyedListGetKeys(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **listPtrPtr)
{
    if (KeylConvert(interp, keylPtr) != TCL_OK) {
        return TCL_ERROR;
    }
    KeyedListRep *repPtr = KeyedListRepOf(keylPtr);

    if (path != NULL && path[0] != '\0') {
        const char *rest;
        int index = FindKeyedListEntry(repPtr, path, NULL, &rest);
        if (index < 0) {
            return TCL_BREAK;
        }
        return TclX_KeyedListGetKeys(interp, repPtr->items[index].value, rest, listPtrPtr);
    }

    Tcl_Obj *listObj = Tcl_NewListObj(0, NULL);
    for (int i = 0; i < repPtr->size; i++) {
        Tcl_Obj *keyObj = Tcl_NewStringObj(repPtr->items[i].keyText, -1);
        if (Tcl_ListObjAppendElement(interp, listObj, keyObj) != TCL_OK) {
            KeylDiscard(keyObj);
            KeylDiscard(listObj);
            return TCL_ERROR;
        }
    }
    *listPtrPtr = listObj;
    return TCL_OK;
}

/* Serialises the writes of keyedListType: every new interpreter's set-up
 * comes here, from many threads at once. */
static Tcl_Mutex keylInitMutex = NULL;

void TclX_KeyedListInit(Tcl_Interp *)
{
    if (threadTclVersion >= 90) {
        TclMutexGuard lock(&keylInitMutex);
        keyedListType.setFromAnyProc = NULL;
        return;
    }
    Tcl_RegisterObjType(&keyedListType);
}
