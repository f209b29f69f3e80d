/*
 * keylInt.h --
 *
 *	The representation of a keyed list and the entry-level functions that
 *	type.cpp provides to ops.cpp. Nothing outside src/keyedlist includes this
 *	header, apart from the unit tests.
 */

#ifndef LANYX_KEYLINT_H
#define LANYX_KEYLINT_H

#include "lanyx.h"
#include "keyedlist/keyedlist.h"

/* A slot of a KeyedListRep's array, which holds it (see below). */
struct KeyedListEntry {
    char *keyText;          /* NUL-terminated, owned by the entry (LanyxStrDup: Tcl_Free) */
    Tcl_Obj *value;         /* the entry holds one reference */
};

/*
 * The internal representation, owned by one object alone
 * (internalRep.otherValuePtr). Entries keep the order in which they were
 * added; slots 0 .. size-1 are in use. The record and its slot array come
 * from the package allocator (LanyxAlloc, freed by TclX_FreeKeyedListData
 * with LanyxFree); the key texts are strings (Tcl_Alloc).
 */
struct KeyedListRep {
    int capacity;           /* slots allocated in items */
    int size;               /* slots in use */
    KeyedListEntry *items;  /* LanyxAlloc'ed; NULL while no slot was ever allocated */
};

inline KeyedListRep *KeyedListRepOf(Tcl_Obj *objPtr)
{
    return static_cast<KeyedListRep *>(objPtr->internalRep.otherValuePtr);
}

/*
 * Parses objPtr's text into a keyed list. On TCL_ERROR objPtr is left as it
 * was (apart from a list representation) and interp, if any, has the message.
 */
int TclX_SetKeyedListFromAny(Tcl_Interp *interp, Tcl_Obj *objPtr);

/* Checks a key for a NUL byte, emptiness and, unless allowed, a ".". */
int TclX_ValidateKey(Tcl_Interp *interp, const char *key, int keyLen, int dotsAllowed);

/*
 * Looks up the first component of path (the text before its first ".").
 * Returns the slot of the first entry with that key, or -1. *keyLenPtr gets
 * the component's length; *restPtr the text after the first ".", or NULL
 * when the path has none. Either out pointer may be NULL.
 */
int TclX_FindKeyedListEntry(KeyedListRep *repPtr, const char *path, int *keyLenPtr,
        const char **restPtr);

/* Grows the slot array so that `more` further entries fit; never shrinks it. */
void TclX_EnsureKeyedListSpace(KeyedListRep *repPtr, int more);

/* Frees the entry in slot index and moves the later entries up one slot. */
void TclX_DeleteKeyedListEntry(KeyedListRep *repPtr, int index);

#endif /* LANYX_KEYLINT_H */
