/*
 * errorcodes.cpp --
 *
 *	The thread core's own error messages, each set together with its error
 *	code: a list of LANYX, the class (THREAD or CHANNEL), a detail word and
 *	the handle or name the error is about, as doc/lanyx.n lists them. The
 *	deadlock refusal (LANYX DEADLOCK chain) is built where the chain is
 *	found, in messaging.cpp. Errors of scripts that ran in another thread
 *	keep the error code the script left; Tcl's own errors keep Tcl's codes.
 *
 *	Every function here leaves (or appends, where the command appends) its
 *	message in interp's result and then sets the error code; none takes a
 *	lock.
 */

#include <cstring>

#include "threadInt.h"

const char threadExitingText[] = "thread is exiting";

/* Sets the error code LANYX cls detail subject. */
static void ThreadErrorCode(Tcl_Interp *interp, const char *cls, const char *detail,
        const char *subject)
{
    Tcl_SetErrorCode(interp, "LANYX", cls, detail, subject, (char *)NULL);
}

/* Appends the invalid-handle message of a text that is no thread handle. */
void ThreadErrorBadHandle(Tcl_Interp *interp, const char *text)
{
    Tcl_AppendResult(interp, "invalid thread handle \"", text, "\"", (char *)NULL);
    ThreadErrorCode(interp, "THREAD", "BADHANDLE", text);
}

/* Appends the missing-thread message, with the handle in its canonical form. */
void ThreadErrorNoSuchThread(Tcl_Interp *interp, Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    Tcl_AppendResult(interp, "thread \"", handle, "\" does not exist", (char *)NULL);
    ThreadErrorCode(interp, "THREAD", "NOTFOUND", handle);
}

void ThreadErrorInError(Tcl_Interp *interp, Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj("thread is in error", -1));
    ThreadErrorCode(interp, "THREAD", "INERROR", handle);
}

/*
 * The code of an answer that a thread's end gave in place of its script's:
 * "target thread died" already is the result, only the code is set.
 */
void ThreadErrorDied(Tcl_Interp *interp, Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    ThreadErrorCode(interp, "THREAD", "DIED", handle);
}

/*
 * The same code as a text, for a callback that goes home with "target
 * thread died": a Tcl_Alloc'ed list "LANYX THREAD DIED <handle>" that the
 * callback's errorCodeText owns.
 */
char *ThreadDiedErrorCodeText(Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    const char *const words[] = {"LANYX", "THREAD", "DIED", handle};
    for (const char *word : words) {
        Tcl_DStringAppendElement(&ds, word);
    }
    char *text = LanyxStrDup(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return text;
}

void ThreadErrorNotifySelf(Tcl_Interp *interp)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(Tcl_GetCurrentThread(), handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj("can't notify self", -1));
    ThreadErrorCode(interp, "THREAD", "SELF", handle);
}

void ThreadErrorCreate(Tcl_Interp *interp)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("can't create a new thread", -1));
    Tcl_SetErrorCode(interp, "LANYX", "THREAD", "CREATE", (char *)NULL);
}

void ThreadErrorStart(Tcl_Interp *interp, const char *reason)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(reason, -1));
    Tcl_SetErrorCode(interp, "LANYX", "THREAD", "CREATE", (char *)NULL);
}

/* See lanyx.h. */
int ThreadErrorExiting(Tcl_Interp *interp)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(Tcl_GetCurrentThread(), handle);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(threadExitingText, -1));
    ThreadErrorCode(interp, "THREAD", "EXITING", handle);
    return TCL_ERROR;
}

void ThreadErrorJoin(Tcl_Interp *interp, Tcl_ThreadId id)
{
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(id, handle);
    Tcl_AppendResult(interp, "cannot join thread ", handle, (char *)NULL);
    ThreadErrorCode(interp, "THREAD", "JOIN", handle);
}

void ThreadErrorBadOption(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "bad option \"", name,
            "\", should be one of -eventmark, -unwindonerror or -errorstate", (char *)NULL);
    ThreadErrorCode(interp, "THREAD", "BADOPTION", name);
}

/* The running core lacks what the package needs (threads). */
void ThreadErrorUnsupported(Tcl_Interp *interp, const char *message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    Tcl_SetErrorCode(interp, "LANYX", "THREAD", "UNSUPPORTED", (char *)NULL);
}

/* ---- channels ------------------------------------------------------------ */

/* A channel that transfer and detach refuse: not registered here, or shared. */
void ThreadErrorChannelRefused(Tcl_Interp *interp, const char *refusal, bool shared,
        const char *name)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(refusal, -1));
    ThreadErrorCode(interp, "CHANNEL", shared ? "SHARED" : "NOTREGISTERED", name);
}

/*
 * Appends "transfer failed: " and the reason the receiver (or its end) gave;
 * the code names that reason: LANYX CHANNEL TRANSFER detail name. A failure
 * without a reason is reported as one for reasons unknown (UNKNOWN).
 */
void ThreadErrorTransferFailed(Tcl_Interp *interp, const TransferRefusal *refusal,
        const char *name)
{
    Tcl_AppendResult(interp, "transfer failed: ",
            refusal != NULL ? refusal->text : "for reasons unknown", (char *)NULL);
    Tcl_SetErrorCode(interp, "LANYX", "CHANNEL", "TRANSFER",
            refusal != NULL ? refusal->detail : "UNKNOWN", name, (char *)NULL);
}

void ThreadErrorChannelExists(Tcl_Interp *interp, const char *name)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("channel already exists", -1));
    ThreadErrorCode(interp, "CHANNEL", "EXISTS", name);
}

void ThreadErrorNotDetached(Tcl_Interp *interp, const char *name)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj("channel not detached", -1));
    ThreadErrorCode(interp, "CHANNEL", "NOTDETACHED", name);
}

/* ---- codes of errors passed on --------------------------------------------- */

/*
 * A new reference to the error code that interp holds now (after an error),
 * for a command that replaces the message but keeps the code; NONE when it
 * holds none. The caller releases it, with Tcl_SetObjErrorCode or
 * Tcl_DecrRefCount.
 */
Tcl_Obj *ThreadErrorCodeObj(Tcl_Interp *interp)
{
    Tcl_Obj *codeObj = NULL;
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_DictObjGet(NULL, options, key, &codeObj);
    if (codeObj != NULL) {
        Tcl_IncrRefCount(codeObj);
    }
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    if (codeObj == NULL) {
        codeObj = Tcl_NewStringObj("NONE", -1);
        Tcl_IncrRefCount(codeObj);
    }
    return codeObj;
}
