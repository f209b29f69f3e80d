/*
 * keyedlist.h --
 *
 *	What other subsystems may use of the keyed lists: the object type, the
 *	operations along dotted key paths, the module initialiser and the copy
 *	of a representation with a value copy of the caller's choice (with
 *	which the shared-variable store copies a keyed list for another
 *	thread; this subsystem includes nothing of the store).
 *
 *	A key path such as "a.b.c" names entry c of the keyed list held by
 *	entry b of the keyed list held by entry a. The path operations return
 *	TCL_OK, TCL_ERROR with a message in the interpreter result, or TCL_BREAK
 *	(no message) when a key of the path does not exist. None of them takes a
 *	lock: a keyed list object is used by one thread at a time.
 */

#ifndef LANYX_KEYEDLIST_H
#define LANYX_KEYEDLIST_H

#include "lanyxCompat.h"

/*
 * The object type "keyedList". Exported, and written only by
 * TclX_KeyedListInit (its set-from-any member is cleared on Tcl 9.0 or later).
 */
extern "C" DLLEXPORT Tcl_ObjType keyedListType;

/* A new empty keyed list with reference count 0 and no slot array. */
Tcl_Obj *TclX_NewKeyedListObj();

/*
 * Finds the value at path. TCL_OK stores the entry's own value object (no
 * reference added) in *valuePtr; TCL_BREAK stores NULL.
 */
int TclX_KeyedListGet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **valuePtr);

/*
 * Sets the value at path to valuePtr itself (it gains a reference), creating
 * every missing level. keylPtr is changed in place: the caller must hold it
 * unshared. Nested levels that are shared are copied before they change.
 */
int TclX_KeyedListSet(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj *valuePtr);

/* Removes the entry at path, and every level above it that this empties. */
int TclX_KeyedListDelete(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path);

/*
 * Stores in *listPtrPtr a new list (reference count 0) of the keys of the
 * level that path names; a NULL or empty path names the top level.
 */
int TclX_KeyedListGetKeys(Tcl_Interp *interp, Tcl_Obj *keylPtr, const char *path,
        Tcl_Obj **listPtrPtr);

/*
 * Registers keyedListType with Tcl before 9.0; from 9.0 on leaves it
 * unregistered and without a set-from-any procedure. Runs in every
 * interpreter that initialises the package and creates no command.
 */
void TclX_KeyedListInit(Tcl_Interp *interp);

/*
 * Gives copyPtr (which has no internal representation) a keyed list of
 * srcPtr's keys, in its order, whose values are what copyValue makes of
 * srcPtr's (each copy holding one reference). The type's own duplicator
 * shares the values; the shared-variable store passes its thread-safe copy
 * (SvDupKeyedListShared), so that this subsystem needs nothing of it.
 */
void TclX_KeyedListCopyRep(Tcl_Obj *srcPtr, Tcl_Obj *copyPtr, Tcl_Obj *(*copyValue)(Tcl_Obj *));

#endif /* LANYX_KEYEDLIST_H */
