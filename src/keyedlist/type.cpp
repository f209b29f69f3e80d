/*
 * type.cpp --
 *
 *	The keyedList object type: parsing a value's text into entries,
 *	regenerating the text, copying within a thread and for another thread,
 *	key validation and the entry-level operations under the key paths.
 */

#include <climits>
#include <cstring>
#include <vector>

#include "keyedlist/keylInt.h"

static void FreeKeyedListInternalRep(Tcl_Obj *objPtr);
static void DupKeyedListInternalRep(Tcl_Obj *srcPtr, Tcl_Obj *copyPtr);
static void UpdateStringOfKeyedList(Tcl_Obj *objPtr);

Tcl_ObjType keyedListType = {
    "keyedList",
    FreeKeyedListInternalRep,
    DupKeyedListInternalRep,
    UpdateStringOfKeyedList,
    TclX_SetKeyedListFromAny,
    TCL_OBJTYPE_V0
};

/* Slots added beyond the shortfall whenever the slot array grows. */
constexpr int keylGrowSlack = 16;
/* Entries whose pairs the string form collects without a heap array. */
constexpr int keylStaticPairs = 32;

static KeyedListRep *NewKeyedListRep()
{
    KeyedListRep *repPtr = reinterpret_cast<KeyedListRep *>(LanyxAlloc(sizeof(KeyedListRep)));
    repPtr->capacity = 0;
    repPtr->size = 0;
    repPtr->items = NULL;
    return repPtr;
}

/*
 * The keyed lists' own errors. Sets the result to message, after a reset or
 * appended, and the error code LANYX KEYL detail subject, when there is an
 * interpreter to take them.
 */
static void KeylSetError(Tcl_Interp *interp, const char *message, const char *detail,
        const char *subject, bool reset = true)
{
    if (interp != NULL) {
        if (reset) {
            Tcl_ResetResult(interp);
        }
        Tcl_AppendResult(interp, message, (char *)NULL);
        Tcl_SetErrorCode(interp, "LANYX", "KEYL", detail, subject, (char *)NULL);
    }
}

/* A list element that is no key/value pair: message + "\"" + entry + "\"". */
static void KeylEntryError(Tcl_Interp *interp, const char *message, Tcl_Obj *entryObj,
        bool reset)
{
    if (interp != NULL) {
        const char *entry = Tcl_GetString(entryObj);
        if (reset) {
            Tcl_ResetResult(interp);
        }
        Tcl_AppendResult(interp, message, "\"", entry, "\"", (char *)NULL);
        Tcl_SetErrorCode(interp, "LANYX", "KEYL", "FORMAT", entry, (char *)NULL);
    }
}

Tcl_Obj *TclX_NewKeyedListObj()
{
    Tcl_Obj *objPtr = Tcl_NewObj();
    objPtr->internalRep.otherValuePtr = NewKeyedListRep();
    objPtr->typePtr = &keyedListType;
    return objPtr;
}

int TclX_ValidateKey(Tcl_Interp *interp, const char *key, int keyLen, int dotsAllowed)
{
    if (strlen(key) != (size_t)keyLen) {
        KeylSetError(interp, "keyed list key may not be a binary string", "BADKEY", key);
        return TCL_ERROR;
    }
    if (keyLen == 0) {
        KeylSetError(interp, "keyed list key may not be an empty string", "BADKEY", key);
        return TCL_ERROR;
    }
    if (!dotsAllowed && strchr(key, '.') != NULL) {
        KeylSetError(interp, "keyed list key may not contain a \".\"; "
                "it is used as a separator in key paths", "BADKEY", key);
        return TCL_ERROR;
    }
    return TCL_OK;
}

int TclX_FindKeyedListEntry(KeyedListRep *repPtr, const char *path, int *keyLenPtr,
        const char **restPtr)
{
    const char *dot = strchr(path, '.');
    size_t keyLen = dot != NULL ? (size_t)(dot - path) : strlen(path);

    int found = -1;
    for (int i = 0; i < repPtr->size; i++) {
        const char *keyText = repPtr->items[i].keyText;
        if (strncmp(keyText, path, keyLen) == 0 && keyText[keyLen] == '\0') {
            found = i;
            break;
        }
    }
    if (restPtr != NULL) {
        *restPtr = dot != NULL ? dot + 1 : NULL;
    }
    if (keyLenPtr != NULL) {
        *keyLenPtr = (int)keyLen;
    }
    return found;
}

void TclX_EnsureKeyedListSpace(KeyedListRep *repPtr, int more)
{
    if (repPtr->capacity - repPtr->size >= more) {
        return;
    }
    size_t slots = (size_t)repPtr->capacity + (size_t)more + keylGrowSlack;
    size_t bytes = slots * sizeof(KeyedListEntry);
    if (slots > INT_MAX || bytes > UINT_MAX) {
        Tcl_Panic("keyed list too large: %lu entries", (unsigned long)slots);
    }
    repPtr->items = reinterpret_cast<KeyedListEntry *>(repPtr->items == NULL
            ? LanyxAlloc(bytes)
            : LanyxRealloc(reinterpret_cast<char *>(repPtr->items), bytes));
    repPtr->capacity = (int)slots;
}

void TclX_DeleteKeyedListEntry(KeyedListRep *repPtr, int index)
{
    KeyedListEntry *entry = &repPtr->items[index];
    Tcl_Free(entry->keyText);
    Tcl_DecrRefCount(entry->value);
    memmove(entry, entry + 1, (size_t)(repPtr->size - index - 1) * sizeof(KeyedListEntry));
    repPtr->size--;
}

static void TclX_FreeKeyedListData(KeyedListRep *repPtr)
{
    for (int i = 0; i < repPtr->size; i++) {
        Tcl_Free(repPtr->items[i].keyText);
        Tcl_DecrRefCount(repPtr->items[i].value);
    }
    if (repPtr->items != NULL) {
        LanyxFree(reinterpret_cast<char *>(repPtr->items));
    }
    LanyxFree(reinterpret_cast<char *>(repPtr));
}

/*
 * Owns a representation under construction and frees it with everything
 * built so far unless released: every parse failure then leaves nothing.
 */
struct KeyedListRepBuilder {
    KeyedListRep *repPtr = NewKeyedListRep();
    KeyedListRepBuilder() = default;
    ~KeyedListRepBuilder() {
        if (repPtr != NULL) {
            TclX_FreeKeyedListData(repPtr);
        }
    }
    KeyedListRepBuilder(const KeyedListRepBuilder &) = delete;
    KeyedListRepBuilder &operator=(const KeyedListRepBuilder &) = delete;
    KeyedListRep *Release() {
        KeyedListRep *r = repPtr;
        repPtr = NULL;
        return r;
    }
};

/*
 * The text of objPtr is read as a list of two-element lists, each a key
 * (no NUL byte, not empty, no ".") and its value. Values are copied with
 * Tcl_DuplicateObj; nested keyed lists stay plain values until a key path
 * descends into them. The text is kept as it was.
 */
int TclX_SetKeyedListFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr)
{
    Tcl_Size objc;
    Tcl_Obj **objv;
    if (Tcl_ListObjGetElements(interp, objPtr, &objc, &objv) != TCL_OK) {
        return TCL_ERROR;
    }

    KeyedListRepBuilder builder;
    KeyedListRep *repPtr = builder.repPtr;
    TclX_EnsureKeyedListSpace(repPtr, objc);

    for (int i = 0; i < objc; i++) {
        Tcl_Size pairc;
        Tcl_Obj **pairv;
        if (Tcl_ListObjGetElements(interp, objv[i], &pairc, &pairv) != TCL_OK) {
            KeylEntryError(interp, "keyed list entry not a valid list, found ", objv[i], true);
            return TCL_ERROR;
        }
        if (pairc != 2) {
            KeylEntryError(interp, "keyed list entry must be a two element list, found ",
                    objv[i], false);
            return TCL_ERROR;
        }
        Tcl_Size keyLen;
        const char *key = Tcl_GetStringFromObj(pairv[0], &keyLen);
        if (TclX_ValidateKey(interp, key, keyLen, 0) != TCL_OK) {
            return TCL_ERROR;
        }
        KeyedListEntry *entry = &repPtr->items[repPtr->size];
        entry->keyText = LanyxStrDup(key, keyLen);
        entry->value = Tcl_DuplicateObj(pairv[1]);
        Tcl_IncrRefCount(entry->value);
        repPtr->size++;
    }

    /* objv points into objPtr's list representation, which goes now. */
    if (objPtr->typePtr != NULL && objPtr->typePtr->freeIntRepProc != NULL) {
        objPtr->typePtr->freeIntRepProc(objPtr);
    }
    objPtr->internalRep.otherValuePtr = builder.Release();
    objPtr->typePtr = &keyedListType;
    return TCL_OK;
}

/*
 * The canonical list form of one keyed list's pairs, built by Tcl's list
 * code from the values' own strings. The values keep the entries'
 * references; only the key objects and pair lists made here go away with
 * the temporary list.
 */
static void KeylFormatLevel(Tcl_Obj *objPtr)
{
    KeyedListRep *repPtr = KeyedListRepOf(objPtr);
    Tcl_Obj *staticPairs[keylStaticPairs];
    Tcl_Obj **pairs = repPtr->size <= keylStaticPairs ? staticPairs
            : reinterpret_cast<Tcl_Obj **>(Tcl_Alloc((unsigned)repPtr->size * sizeof(Tcl_Obj *)));

    for (int i = 0; i < repPtr->size; i++) {
        Tcl_Obj *pair[2] = {Tcl_NewStringObj(repPtr->items[i].keyText, -1),
                repPtr->items[i].value};
        pairs[i] = Tcl_NewListObj(2, pair);
    }
    Tcl_Obj *listObj = Tcl_NewListObj(repPtr->size, pairs);
    Tcl_IncrRefCount(listObj);
    if (pairs != staticPairs) {
        Tcl_Free(reinterpret_cast<char *>(pairs));
    }

    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(listObj, &length);
    objPtr->bytes = LanyxStrDup(text, length);
    objPtr->length = length;
    Tcl_DecrRefCount(listObj);
}

/*
 * The values of a nested value whose string form is built from theirs: the
 * entries of a keyed list, the elements of a Tcl list; *countPtr gets their
 * number (0 for other types). Returns value i, or NULL past the last.
 */
static Tcl_Obj *KeylChild(Tcl_Obj *objPtr, int i, int *countPtr)
{
    static const Tcl_ObjType *const listType = Tcl_GetObjType("list");
    if (objPtr->typePtr == &keyedListType) {
        KeyedListRep *repPtr = KeyedListRepOf(objPtr);
        *countPtr = repPtr->size;
        return i < repPtr->size ? repPtr->items[i].value : NULL;
    }
    if (listType != NULL && objPtr->typePtr == listType) {
        Tcl_Size objc;
        Tcl_Obj **objv;
        Tcl_ListObjGetElements(NULL, objPtr, &objc, &objv);
        *countPtr = objc;
        return i < objc ? objv[i] : NULL;
    }
    *countPtr = 0;
    return NULL;
}

/* Whether objPtr has no string form yet and makes it from nested values. */
static bool KeylNeedsNestedText(Tcl_Obj *objPtr)
{
    int count;
    return objPtr->bytes == NULL && (KeylChild(objPtr, 0, &count), count > 0);
}

/*
 * The string form of a keyed list, which holds those of its values. Nested
 * keyed lists (and lists) without a string form get theirs first, deepest
 * first, from a work stack of this function's own: a nesting of any depth
 * then costs no C recursion, where building the texts through Tcl's list
 * code would recurse once per level and overflow the stack. A nested text
 * made only for this is dropped again once the level above has used it, so
 * that the texts of all levels (each holding all below it) are never held
 * at once.
 */
static void UpdateStringOfKeyedList(Tcl_Obj *objPtr)
{
    int count;
    KeylChild(objPtr, 0, &count);
    bool nested = false;
    for (int i = 0; i < count && !nested; i++) {
        nested = KeylNeedsNestedText(KeylChild(objPtr, i, &count));
    }
    if (!nested) {
        KeylFormatLevel(objPtr);
        return;
    }

    struct Frame {
        Tcl_Obj *objPtr;
        int next;               /* the next value of objPtr to look at */
        size_t madeFrom;        /* made[] holds this frame's values from here */
    };
    std::vector<Frame> stack;
    std::vector<Tcl_Obj *> made;    /* nested texts made here, not yet used above */
    stack.push_back(Frame{objPtr, 0, 0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        Tcl_Obj *child = KeylChild(top.objPtr, top.next, &count);
        if (child != NULL) {
            top.next++;
            if (KeylNeedsNestedText(child)) {
                stack.push_back(Frame{child, 0, made.size()});
            }
            continue;
        }
        /* Every value of this level has its text now: one level of work. */
        Tcl_Obj *done = top.objPtr;
        size_t madeFrom = top.madeFrom;
        stack.pop_back();
        if (done->typePtr == &keyedListType) {
            KeylFormatLevel(done);
        } else {
            (void)Tcl_GetString(done);
        }
        for (size_t i = madeFrom; i < made.size(); i++) {
            Tcl_InvalidateStringRep(made[i]);
        }
        made.resize(madeFrom);
        if (done != objPtr) {
            made.push_back(done);
        }
    }
}

/*
 * Gives copyPtr a new representation with the source's capacity, copies of
 * its keys, and for each value what copyValue makes of it (holding one
 * reference). See keyedlist.h.
 */
void TclX_KeyedListCopyRep(Tcl_Obj *srcPtr, Tcl_Obj *copyPtr, Tcl_Obj *(*copyValue)(Tcl_Obj *))
{
    KeyedListRep *srcRep = KeyedListRepOf(srcPtr);
    KeyedListRep *copyRep = NewKeyedListRep();
    if (srcRep->capacity > 0) {
        copyRep->items = reinterpret_cast<KeyedListEntry *>(
                LanyxAlloc((size_t)srcRep->capacity * sizeof(KeyedListEntry)));
    }
    copyRep->capacity = srcRep->capacity;
    for (int i = 0; i < srcRep->size; i++) {
        const KeyedListEntry &from = srcRep->items[i];
        KeyedListEntry &to = copyRep->items[i];
        to.keyText = LanyxStrDup(from.keyText);
        to.value = copyValue(from.value);
        Tcl_IncrRefCount(to.value);
        copyRep->size++;
    }
    copyPtr->internalRep.otherValuePtr = copyRep;
    copyPtr->typePtr = &keyedListType;
}

static Tcl_Obj *KeylShareValue(Tcl_Obj *valuePtr)
{
    return valuePtr;
}

/*
 * Copies the list for another object of the same thread. Values are shared,
 * so that a later change along a key path copies a nested level only when
 * it reaches it. (Tcl copies the string.)
 */
static void DupKeyedListInternalRep(Tcl_Obj *srcPtr, Tcl_Obj *copyPtr)
{
    TclX_KeyedListCopyRep(srcPtr, copyPtr, KeylShareValue);
}

static void FreeKeyedListInternalRep(Tcl_Obj *objPtr)
{
    TclX_FreeKeyedListData(KeyedListRepOf(objPtr));
    objPtr->internalRep.otherValuePtr = NULL;
    objPtr->typePtr = NULL;
}
