/*
 * keyl_cmds.cpp --
 *
 *	The shared-variable keyed-list commands tsv::keylset, tsv::keylget,
 *	tsv::keyldel and tsv::keylkeys, and their once-only registration with
 *	the keyed list type's thread-safe duplicator.
 *
 *	Each command works on the element's stored value in place, as a keyed
 *	list, while it holds the element's bucket lock (from the look-up to
 *	SvHeldElement::Put). Values cross into the store and out of it only as
 *	Sv_DuplicateObj copies.
 */

#include "shared/sv.h"
#include "keyedlist/keyedlist.h"

namespace {

LanyxOnce keylOnce;

/*
 * The keyed list type's duplicator for the store: every value is an
 * Sv_DuplicateObj copy, which comes back here for nested keyed lists, so
 * that the copy shares nothing with the source at any depth. The caller owns
 * the source for the duration (its thread's object, or a store value under
 * its bucket lock).
 */
void SvDupKeyedListShared(Tcl_Obj *srcPtr, Tcl_Obj *copyPtr)
{
    TclX_KeyedListCopyRep(srcPtr, copyPtr, Sv_DuplicateObj);
}

/* Frees an object that nothing holds a reference to. */
void SvDiscardObj(Tcl_Obj *objPtr)
{
    Tcl_IncrRefCount(objPtr);
    Tcl_DecrRefCount(objPtr);
}

/*
 * tsv::keylset array key path value ?path value ...?
 *
 * Sets each path to a copy of its value, creating the array, the element
 * and missing levels. A failing pair ends the command; the pairs before it
 * stay set, and nothing is written through to a bound back-end.
 * Locks: the element's bucket, for the whole command.
 */
int SvKeylsetBody(Tcl_Interp *interp, SvHeldElement &element, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *container = element.container;
    for (int i = off; i < objc; i += 2) {
        /* The keyed list takes its own reference to the copy. */
        Tcl_Obj *copy = Sv_DuplicateObj(objv[i + 1]);
        if (TclX_KeyedListSet(interp, container->value, Tcl_GetString(objv[i]), copy)
                != TCL_OK) {
            SvDiscardObj(copy);
            return element.Put(SV_COMMAND_FAILED);
        }
    }
    return element.Put(SV_VALUE_CHANGED);
}

/*
 * tsv::keylkeys array key ?path?
 *
 * The keys of the level that path names; of the top level without a path
 * or with an empty one. The list holds fresh strings and needs no copy.
 * Locks: the element's bucket, for the whole command.
 */
int SvKeylkeysBody(Tcl_Interp *interp, SvHeldElement &element, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *container = element.container;
    int n = objc - off;
    const char *path = n == 1 ? Tcl_GetString(objv[off]) : NULL;
    Tcl_Obj *keys;
    int code = TclX_KeyedListGetKeys(interp, container->value, path, &keys);
    if (code == TCL_BREAK) {
        SvKeylNotFound(interp, path);
    }
    if (code != TCL_OK) {
        return element.Put(SV_COMMAND_FAILED);
    }
    Tcl_SetObjResult(interp, keys);
    return element.Put(SV_VALUE_SAME);
}

/*
 * tsv::keylget array key ?path? ?var?
 *
 * Without a path, the top-level keys (as tsv::keylkeys). With a path, a copy of its value, or the not-found
 * error. With a variable too, 1 or 0, and a copy of the value in the
 * variable unless its name is empty; a failure to set it is ignored. The
 * variable is set after the lock is released, so that its traces do not run
 * under the bucket lock.
 * Locks: the element's bucket, for the look-up and the copy.
 */
int SvKeylgetBody(Tcl_Interp *interp, SvHeldElement &element, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *container = element.container;
    int n = objc - off;
    if (n == 0) {
        return SvKeylkeysBody(interp, element, objc, objv, off);
    }

    const char *path = Tcl_GetString(objv[off]);
    Tcl_Obj *value;
    int code = TclX_KeyedListGet(interp, container->value, path, &value);
    if (code == TCL_ERROR) {
        return element.Put(SV_COMMAND_FAILED);
    }
    if (code == TCL_BREAK) {
        if (n == 1) {
            SvKeylNotFound(interp, path);
            return element.Put(SV_COMMAND_FAILED);
        }
        Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
        return element.Put(SV_VALUE_SAME);
    }

    Tcl_Obj *copy = Sv_DuplicateObj(value);
    if (n == 1) {
        Tcl_SetObjResult(interp, copy);
        return element.Put(SV_VALUE_SAME);
    }
    if (element.Put(SV_VALUE_SAME) != TCL_OK) {
        SvDiscardObj(copy);
        return TCL_ERROR;
    }
    Tcl_Obj *varName = objv[off + 1];
    Tcl_IncrRefCount(copy);
    if (Tcl_GetString(varName)[0] != '\0') {
        Tcl_ObjSetVar2(interp, varName, NULL, copy, 0);
    }
    Tcl_DecrRefCount(copy);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}

/*
 * tsv::keyldel array key path ?path ...?
 *
 * Deletes each path in order, with the levels this empties. A missing key
 * or a bad level ends the command; deletions before it stay done.
 * Locks: the element's bucket, for the whole command.
 */
int SvKeyldelBody(Tcl_Interp *interp, SvHeldElement &element, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *container = element.container;
    for (int i = off; i < objc; i++) {
        const char *path = Tcl_GetString(objv[i]);
        int code = TclX_KeyedListDelete(interp, container->value, path);
        if (code == TCL_BREAK) {
            SvKeylNotFound(interp, path);
        }
        if (code != TCL_OK) {
            return element.Put(SV_COMMAND_FAILED);
        }
    }
    return element.Put(SV_VALUE_CHANGED);
}

/*
 * The keyed-list commands: name, look-up flags, words after the element
 * (fewest, most or -1, in pairs), usage, body. Each body runs with the
 * element's bucket locked.
 */
const SvElementCommand svKeylCommands[] = {
    {"keylset", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 2, -1, true, "key value ?key value ...?",
            SvKeylsetBody},
    {"keylget", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 0, 2, false, "?key? ?var?", SvKeylgetBody},
    {"keyldel", 0, 1, -1, false, "key ?key ...?", SvKeyldelBody},
    {"keylkeys", 0, 0, 1, false, "?lkey?", SvKeylkeysBody},
};

} // namespace

/*
 * Registers the four commands and the keyed list duplicator, once per
 * process. Locks: keylOnce's mutex, then svMutex inside the registrations.
 */
void Sv_RegisterKeylistCommands()
{
    LanyxRunOnce(&keylOnce, [] {
        for (const SvElementCommand &row : svKeylCommands) {
            Sv_RegisterElementCommand(&row);
        }
        Sv_RegisterObjType(&keyedListType, SvDupKeyedListShared);
    });
}
