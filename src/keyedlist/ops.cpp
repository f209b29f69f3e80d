/*
 * ops.cpp --
 *
 *	Get, set, delete and list keys along a dotted key path, one level at a
 *	time in a loop (paths may be as deep as a caller likes), and the module
 *	initialiser. A path is split at its first "." only;
 *	an empty component names the entry whose key is the empty string.
 *
 *	Values that a path descends into are parsed into keyed lists on the way.
 *	The changing operations make each nested level private (copy it when it
 *	is shared) just before they descend into it, so that other holders of a
 *	level never see the change.
 */

#include <climits>
#include <cstring>

#include "lanyx.h"
#include "keyedlist/keylInt.h"

/* Makes objPtr a keyed list unless it is one; TCL_ERROR with the parse message. */
static int KeylConvert(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    if (objPtr->typePtr == &keyedListType) {
        return TCL_OK;
    }
    return TclX_SetKeyedListFromAny(interp, objPtr);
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

/*
 * The levels that a changing operation went through, top first, so that it
 * can finish them bottom-up once the deepest level is done: paths may be as
 * deep as a caller likes, so the operations loop instead of recursing. The
 * first levels live in the record itself; deeper paths grow it on the heap.
 */
class KeylLevels {
public:
    struct Level {
        Tcl_Obj *keylPtr;       /* the keyed list of this level */
        int index;              /* the entry through which the path went on */
    };
    KeylLevels() = default;
    ~KeylLevels()
    {
        if (levels != inlineLevels) {
            Tcl_Free(reinterpret_cast<char *>(levels));
        }
    }
    KeylLevels(const KeylLevels &) = delete;
    KeylLevels &operator=(const KeylLevels &) = delete;

    void Push(Tcl_Obj *keylPtr, int index)
    {
        if (count == capacity) {
            Grow();
        }
        levels[count++] = Level{keylPtr, index};
    }
    int Count() const { return count; }
    const Level &operator[](int i) const { return levels[i]; }

private:
    void Grow()
    {
        size_t bigger = (size_t)capacity * 2;
        if (bigger > (size_t)INT_MAX / sizeof(Level)) {
            Tcl_Panic("keyed list path too deep");
        }
        Level *grown = reinterpret_cast<Level *>(Tcl_Alloc((unsigned)(bigger * sizeof(Level))));
        memcpy(grown, levels, (size_t)count * sizeof(Level));
        if (levels != inlineLevels) {
            Tcl_Free(reinterpret_cast<char *>(levels));
        }
        levels = grown;
        capacity = (int)bigger;
    }
    static constexpr int inlineCount = 16;
    Level inlineLevels[inlineCount];
    Level *levels = inlineLevels;
    int count = 0;
    int capacity = inlineCount;
};

int TclX_KeyedListGet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **valuePtr)
{
    for (;;) {
        if (KeylConvert(interp, keylPtr) != TCL_OK) {
            return TCL_ERROR;
        }
        KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
        const char *rest;
        int index = TclX_FindKeyedListEntry(repPtr, path, NULL, &rest);
        if (index < 0) {
            *valuePtr = NULL;
            return TCL_BREAK;
        }
        if (rest == NULL) {
            *valuePtr = repPtr->items[index].value;
            return TCL_OK;
        }
        keylPtr = repPtr->items[index].value;
        path = rest;
    }
}

/*
 * Goes down the path level by level: an existing level is made private and
 * entered, a missing one is made (empty) and entered, and the last component
 * takes the value. Only a level whose text cannot be parsed fails; then
 * nothing has changed but the private copies on the way (same content). The
 * text of every level on the way goes once the value is in.
 */
int TclX_KeyedListSet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj *valuePtr)
{
    KeylLevels above;
    for (;;) {
        if (KeylConvert(interp, keylPtr) != TCL_OK) {
            return TCL_ERROR;
        }
        KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
        int keyLen;
        const char *rest;
        int index = TclX_FindKeyedListEntry(repPtr, path, &keyLen, &rest);

        if (rest == NULL) {
            /* The new reference first: valuePtr may be the value it replaces. */
            Tcl_IncrRefCount(valuePtr);
            KeyedListEntry *entry;
            if (index >= 0) {
                entry = &repPtr->items[index];
                Tcl_Free(entry->keyText);
                Tcl_DecrRefCount(entry->value);
            } else {
                TclX_EnsureKeyedListSpace(repPtr, 1);
                entry = &repPtr->items[repPtr->size++];
            }
            entry->keyText = LanyxStrDup(path, keyLen);
            entry->value = valuePtr;
            Tcl_InvalidateStringRep(keylPtr);
            break;
        }

        if (index >= 0) {
            KeylMakeValuePrivate(&repPtr->items[index]);
        } else {
            /*
             * A new, empty level: everything below it is new as well, so
             * nothing from here down can fail and it may go in at once.
             */
            Tcl_Obj *levelPtr = TclX_NewKeyedListObj();
            Tcl_IncrRefCount(levelPtr);
            TclX_EnsureKeyedListSpace(repPtr, 1);
            index = repPtr->size++;
            repPtr->items[index].keyText = LanyxStrDup(path, keyLen);
            repPtr->items[index].value = levelPtr;      /* takes the reference above */
        }
        above.Push(keylPtr, index);
        keylPtr = repPtr->items[index].value;
        path = rest;
    }
    for (int i = 0; i < above.Count(); i++) {
        Tcl_InvalidateStringRep(above[i].keylPtr);
    }
    return TCL_OK;
}

/*
 * Goes down the path, making each level private, removes the last
 * component's entry, and then, bottom-up, every entry whose level that has
 * emptied. A missing key or a bad level changes nothing but the private
 * copies on the way.
 */
int TclX_KeyedListDelete(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path)
{
    KeylLevels above;
    for (;;) {
        if (KeylConvert(interp, keylPtr) != TCL_OK) {
            return TCL_ERROR;
        }
        KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
        const char *rest;
        int index = TclX_FindKeyedListEntry(repPtr, path, NULL, &rest);
        if (index < 0) {
            return TCL_BREAK;
        }
        if (rest == NULL) {
            TclX_DeleteKeyedListEntry(repPtr, index);
            Tcl_InvalidateStringRep(keylPtr);
            break;
        }
        KeylMakeValuePrivate(&repPtr->items[index]);
        above.Push(keylPtr, index);
        keylPtr = repPtr->items[index].value;
        path = rest;
    }
    for (int i = above.Count() - 1; i >= 0; i--) {
        KeyedListRep *repPtr = KeyedListRepOf(above[i].keylPtr);
        if (KeyedListRepOf(repPtr->items[above[i].index].value)->size == 0) {
            TclX_DeleteKeyedListEntry(repPtr, above[i].index);
        }
        Tcl_InvalidateStringRep(above[i].keylPtr);
    }
    return TCL_OK;
}

int TclX_KeyedListGetKeys(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **listPtrPtr)
{
    for (;;) {
        if (KeylConvert(interp, keylPtr) != TCL_OK) {
            return TCL_ERROR;
        }
        if (path == NULL || path[0] == '\0') {
            break;
        }
        const char *rest;
        KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
        int index = TclX_FindKeyedListEntry(repPtr, path, NULL, &rest);
        if (index < 0) {
            return TCL_BREAK;
        }
        keylPtr = repPtr->items[index].value;
        path = rest;
    }

    KeyedListRep *repPtr = KeyedListRepOf(keylPtr);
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
static LxMutex keylInitMutex;

void TclX_KeyedListInit(Tcl_Interp *)
{
    if (threadTclVersion >= 90) {
        TclMutexGuard lock(&keylInitMutex);
        keyedListType.setFromAnyProc = NULL;
        return;
    }
    Tcl_RegisterObjType(&keyedListType);
}
