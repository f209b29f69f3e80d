/*
 * errorcodes.cpp --
 *
 *	The tsv:: commands' own error messages, each set together with its error
 *	code: a list of LANYX, the class, a detail word and the names the error
 *	is about, as doc/tsv.n lists them. TSV is the store and its commands,
 *	KEYL a keyed-list key path, STORE a persistent-store back-end. Errors
 *	that Tcl's own calls raise (a value that is no integer, no list) keep
 *	Tcl's codes.
 *
 *	Every function leaves its message in interp's result, set or appended as
 *	the command does, and then sets the code. None takes a lock; callers may
 *	hold a bucket lock.
 */

#include "shared/sv.h"

/* The name of a shared array. */
static const char *SvArrayName(SharedArray *array) LANYX_REQUIRES(svBucketLocks)
{
    return (const char *)Tcl_GetHashKey(array->bucket->arrayTable.Get(), array->nameEntry);
}

void SvNoKeyMessage(Tcl_Interp *interp, const char *array, const char *key)
{
    Tcl_AppendResult(interp, "no key ", array, "(", key, ")", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "NOKEY", array, key, (char *)NULL);
}

void SvErrorNoArray(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "\"", name, "\" is not a thread shared array", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "NOARRAY", name, (char *)NULL);
}

void SvErrorDeleted(Tcl_Interp *interp, const char *handle)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("key has been deleted", -1));
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "DELETED", handle, (char *)NULL);
}

void SvErrorKeyExists(Tcl_Interp *interp, SharedArray *array, const char *key)
{
    Tcl_AppendResult(interp, "key \"", key, "\" exists", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "KEYEXISTS", SvArrayName(array), key, (char *)NULL);
}

void SvErrorBadIndex(Tcl_Interp *interp, const char *text, bool looksOctal)
{
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "bad index \"", text, "\": must be integer or end?-integer?",
            (char *)NULL);
    if (looksOctal) {
        Tcl_AppendResult(interp, " (looks like invalid octal number)", (char *)NULL);
    }
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "BADINDEX", text, (char *)NULL);
}

/* An index past the end: lreplace's first index ("doesn't have"), lset's. */
void SvErrorIndexRange(Tcl_Interp *interp, const char *index, bool doesntHave)
{
    if (doesntHave) {
        Tcl_AppendResult(interp, "list doesn't have element ", index, (char *)NULL);
    } else {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("list index out of range", -1));
    }
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "RANGE", index, (char *)NULL);
}

void SvErrorBadHandleCommand(Tcl_Interp *interp, const char *word)
{
    Tcl_AppendResult(interp, "invalid command name \"", word, "\"", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "BADCOMMAND", word, (char *)NULL);
}

void SvErrorOddList(Tcl_Interp *interp, const char *name)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("list must have an even number of elements", -1));
    Tcl_SetErrorCode(interp, "LANYX", "TSV", "BADLIST", name, (char *)NULL);
}

/* ---- keyed lists --------------------------------------------------------- */

void SvKeylNotFound(Tcl_Interp *interp, const char *path)
{
    Tcl_AppendResult(interp, "key \"", path, "\" not found", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "KEYL", "NOKEY", path, (char *)NULL);
}

/* ---- persistent-store back-ends -------------------------------------------- */

void SvErrorBackend(Tcl_Interp *interp, SharedArray *array)
{
    StoreBackend *be = array->backend;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(be->lastError(be->storeHandle), -1));
    Tcl_SetErrorCode(interp, "LANYX", "STORE", "FAILED", SvArrayName(array), (char *)NULL);
}

/* tsv::unset refused by the back-end: the result stays empty, only the code is set. */
void SvErrorBackendRefused(Tcl_Interp *interp, const char *name)
{
    Tcl_SetErrorCode(interp, "LANYX", "STORE", "FAILED", name, (char *)NULL);
}

void SvErrorBound(Tcl_Interp *interp, const char *name, bool bound)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(
            bound ? "array is already bound" : "shared variable is not bound", -1));
    Tcl_SetErrorCode(interp, "LANYX", "STORE", bound ? "BOUND" : "NOTBOUND", name, (char *)NULL);
}

void SvErrorOpenStore(Tcl_Interp *interp, const char *handle, const char *reason)
{
    Tcl_AppendResult(interp, "can't open persistent storage on \"", handle, "\"", (char *)NULL);
    if (reason != NULL && *reason != '\0') {
        Tcl_AppendResult(interp, ": ", reason, (char *)NULL);
    }
    Tcl_SetErrorCode(interp, "LANYX", "STORE", "OPENFAILED", handle, (char *)NULL);
}
