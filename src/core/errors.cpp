/*
 * errors.cpp --
 *
 *	Reports of script failures that nobody waits for.
 */

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "threadInt.h"

/* The registered error procedure and its thread; both under threadMutex. */
static char *errorProcString = NULL;
static Tcl_ThreadId errorThreadId = NULL;

/*
 * Writes the standard report of a failure to this thread's standard error
 * channel: "Error from thread <handle>", then the errorInfo text. Nothing
 * when the thread has no standard error channel.
 */
static void ThreadWriteErrorReport(const char *handle, const char *errorInfo)
{
    Tcl_Channel errChannel = Tcl_GetStdChannel(TCL_STDERR);
    if (errChannel == NULL) {
        return;
    }
    Tcl_WriteChars(errChannel, "Error from thread ", -1);
    Tcl_WriteChars(errChannel, handle, -1);
    Tcl_WriteChars(errChannel, "\n", 1);
    Tcl_WriteChars(errChannel, errorInfo, -1);
    Tcl_WriteChars(errChannel, "\n", 1);
    Tcl_Flush(errChannel);
}

/*
 * The job of an error report: calls the error procedure in the thread that
 * registered it. A report that fails itself (a bug in the procedure, or a
 * name that is no command there) is written to that thread's standard error
 * once and counts as done: reported through ThreadErrorProc it would call
 * the failing procedure again, for ever.
 */
static int ThreadErrorReportEval(Tcl_Interp *interp, JobRecord *job)
{
    if (ThreadSendEval(interp, job) != TCL_OK) {
        const char *errorInfo = Tcl_GetVar2(interp, "errorInfo", NULL, TCL_GLOBAL_ONLY);
        char handle[THREAD_HANDLE_SIZE];
        ThreadFormatHandle(Tcl_GetCurrentThread(), handle);
        ThreadWriteErrorReport(handle, errorInfo != NULL ? errorInfo : "");
        Tcl_ResetResult(interp);
    }
    return TCL_OK;
}

/*
 * Reports a failure in interp: as a call of the registered error procedure,
 * posted to the thread that registered it, with the failing thread's handle
 * and the errorInfo text; with no procedure registered, as text on this
 * thread's standard error channel. Leaves interp's result and error state as
 * they were.
 */
void ThreadErrorProc(Tcl_Interp *interp)
{
    const char *errorInfo = Tcl_GetVar2(interp, "errorInfo", NULL, TCL_GLOBAL_ONLY);
    if (errorInfo == NULL) {
        errorInfo = "";
    }
    char handle[THREAD_HANDLE_SIZE];
    ThreadFormatHandle(Tcl_GetCurrentThread(), handle);

    char *procName = NULL;
    Tcl_ThreadId procThread;
    {
        TclMutexGuard lock(&threadMutex);
        if (errorProcString != NULL) {
            procName = ThreadStrDup(errorProcString);
        }
        procThread = errorThreadId;
    }

    if (procName == NULL) {
        ThreadWriteErrorReport(handle, errorInfo);
        return;
    }

    const char *argv[3] = {procName, handle, errorInfo};
    char *script = Tcl_Merge(3, argv);
    Tcl_Free(procName);
    JobRecord *job = ThreadAllocZeroed<JobRecord>();
    job->run = ThreadErrorReportEval;
    job->payload = script; /* Tcl_Merge's text is Tcl_Alloc'ed; the job frees it */
    job->releasePayload = (Tcl_FreeProc *)threadSendFree;
    /* A refused report is lost, and must not change the failing interpreter's state. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    (void)ThreadSend(interp, procThread, job, NULL, 0);
    Tcl_RestoreInterpState(interp, state);
}

/* ---- lanyx::errorproc --------------------------------------------------- */

/* Thread-exit handler of a thread that registered an error procedure. */
void ThreadFreeError(ClientData)
{
    TclMutexGuard lock(&threadMutex);
    if (errorThreadId == Tcl_GetCurrentThread()) {
        Tcl_Free(errorProcString);
        errorProcString = NULL;
        errorThreadId = NULL;
    }
}

int ThreadErrorProcObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Init(interp);
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?proc?");
        return TCL_ERROR;
    }
    TclMutexGuard lock(&threadMutex);
    if (objc == 1) {
        if (errorProcString != NULL) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(errorProcString, -1));
        }
        return TCL_OK;
    }
    if (errorProcString != NULL) {
        Tcl_Free(errorProcString);
    }
    Tcl_Size length;
    const char *name = Tcl_GetStringFromObj(objv[1], &length);
    if (length == 0) {
        errorThreadId = NULL;
        errorProcString = NULL;
    } else {
        errorThreadId = Tcl_GetCurrentThread();
        errorProcString = ThreadStrDup(name, length);
        /* Exactly one handler per thread, however often it registers. */
        Tcl_DeleteThreadExitHandler(ThreadFreeError, NULL);
        Tcl_CreateThreadExitHandler(ThreadFreeError, NULL);
    }
    return TCL_OK;
}

/* ---- lanyx::configure --------------------------------------------------- */

namespace {

enum ThreadOption { OPT_NONE, OPT_EVENTMARK, OPT_UNWINDONERROR, OPT_ERRORSTATE };

/*
 * Matches an option name or an abbreviation of it. The shortest accepted
 * forms are "-eve", "-un" and "-err"; a name longer than the option does
 * not match.
 */
ThreadOption ThreadMatchOption(const char *name)
{
    size_t len = strlen(name);
    if (len >= 4 && name[1] == 'e' && name[2] == 'v' && strncmp(name, "-eventmark", len) == 0
            && len <= 10) {
        return OPT_EVENTMARK;
    }
    if (len >= 3 && name[1] == 'u' && strncmp(name, "-unwindonerror", len) == 0 && len <= 14) {
        return OPT_UNWINDONERROR;
    }
    if (len >= 4 && name[1] == 'e' && name[2] == 'r' && strncmp(name, "-errorstate", len) == 0
            && len <= 11) {
        return OPT_ERRORSTATE;
    }
    return OPT_NONE;
}

void ThreadAppendOption(Tcl_DString *ds, const ThreadRecord *recPtr, ThreadOption option)
{
    char buf[TCL_INTEGER_SPACE];
    switch (option) {
    case OPT_EVENTMARK:
        snprintf(buf, sizeof(buf), "%d", recPtr->eventMark);
        Tcl_DStringAppendElement(ds, buf);
        break;
    case OPT_UNWINDONERROR:
        Tcl_DStringAppendElement(ds, (recPtr->stateBits & unwindOnError) ? "1" : "0");
        break;
    case OPT_ERRORSTATE:
        Tcl_DStringAppendElement(ds, (recPtr->stateBits & inErrorState) ? "1" : "0");
        break;
    case OPT_NONE:
        break;
    }
}

/*
 * Appends one option's value, or with no name (NULL or empty) the list of
 * all options and values, to ds.
 */
int ThreadGetOption(Tcl_Interp *interp, Tcl_ThreadId id, const char *name, Tcl_DString *ds)
{
    TclMutexGuard lock(&threadMutex);
    ThreadRecord *recPtr = ThreadFindLocked(id);
    if (recPtr == NULL) {
        ErrorNoSuchThread(interp, id);
        return TCL_ERROR;
    }
    if (name == NULL || name[0] == '\0') {
        Tcl_DStringAppendElement(ds, "-eventmark");
        ThreadAppendOption(ds, recPtr, OPT_EVENTMARK);
        Tcl_DStringAppendElement(ds, "-unwindonerror");
        ThreadAppendOption(ds, recPtr, OPT_UNWINDONERROR);
        Tcl_DStringAppendElement(ds, "-errorstate");
        ThreadAppendOption(ds, recPtr, OPT_ERRORSTATE);
        return TCL_OK;
    }
    ThreadOption option = ThreadMatchOption(name);
    if (option == OPT_NONE) {
        ThreadErrorBadOption(interp, name);
        return TCL_ERROR;
    }
    ThreadAppendOption(ds, recPtr, option);
    return TCL_OK;
}

/*
 * Reads an event mark as sscanf's "%d" does: leading white space, an
 * optional sign, decimal digits, and whatever follows ignored. A number that
 * does not fit an int is refused with Tcl's own overflow error; text with no
 * digits with the integer message. Returns TCL_ERROR with the message
 * appended to interp's result.
 */
int ThreadParseEventMark(Tcl_Interp *interp, const char *value, int *markPtr)
{
    const char *p = value;
    while (isspace((unsigned char)*p)) {
        p++;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        p++;
    }
    if (!isdigit((unsigned char)*p)) {
        /* Tcl's own message and code for a text that is no integer. */
        Tcl_AppendResult(interp, "expected integer but got \"", value, "\"", (char *)NULL);
        Tcl_SetErrorCode(interp, "TCL", "VALUE", threadTclVersion >= 90 ? "NUMBER" : "INTEGER",
                (char *)NULL);
        return TCL_ERROR;
    }
    /* Magnitude, stopped just past the int range. */
    const long long limit = negative ? -(long long)INT_MIN : (long long)INT_MAX;
    long long magnitude = 0;
    for (; isdigit((unsigned char)*p); p++) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            static const char overflow[] = "integer value too large to represent";
            Tcl_AppendResult(interp, overflow, (char *)NULL);
            Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", overflow, (char *)NULL);
            return TCL_ERROR;
        }
    }
    *markPtr = (int)(negative ? -magnitude : magnitude);
    return TCL_OK;
}

/*
 * Sets one option of a registered thread. Unknown names are ignored. A new
 * event mark wakes the senders held back by the old one, to test it anew.
 */
int ThreadSetOption(Tcl_Interp *interp, Tcl_ThreadId id, const char *name, const char *value)
{
    TclMutexGuard lock(&threadMutex);
    ThreadRecord *recPtr = ThreadFindLocked(id);
    if (recPtr == NULL) {
        ErrorNoSuchThread(interp, id);
        return TCL_ERROR;
    }
    ThreadOption option = ThreadMatchOption(name);
    if (option == OPT_EVENTMARK) {
        int mark;
        if (ThreadParseEventMark(interp, value, &mark) != TCL_OK) {
            return TCL_ERROR;
        }
        recPtr->eventMark = mark;
        if (recPtr->flowWaiters > 0) {
            Tcl_ConditionNotify(&recPtr->progressCond);
        }
    } else if (option != OPT_NONE) {
        int flag;
        if (Tcl_GetBoolean(interp, value, &flag) != TCL_OK) {
            return TCL_ERROR;
        }
        int bit = option == OPT_UNWINDONERROR ? unwindOnError : inErrorState;
        recPtr->stateBits = flag ? (recPtr->stateBits | bit) : (recPtr->stateBits & ~bit);
    }
    return TCL_OK;
}

} // namespace

int ThreadConfigureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || (objc > 3 && objc % 2 != 0)) {
        Tcl_WrongNumArgs(interp, 1, objv, "threadlId ?optionName? ?value? ?optionName value?...");
        return TCL_ERROR;
    }
    Init(interp);
    Tcl_ThreadId id;
    if (ThreadGetId(interp, objv[1], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc <= 3) {
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        if (ThreadGetOption(interp, id, objc == 3 ? Tcl_GetString(objv[2]) : NULL, &ds)
                != TCL_OK) {
            Tcl_DStringFree(&ds);
            return TCL_ERROR;
        }
        Tcl_DStringResult(interp, &ds);
        return TCL_OK;
    }
    for (int i = 2; i < objc; i += 2) {
        if (ThreadSetOption(interp, id, Tcl_GetString(objv[i]), Tcl_GetString(objv[i + 1]))
                != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

/* ---- lanyx::cancel ------------------------------------------------------ */

int ThreadCancelObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-unwind? id ?result?");
        return TCL_ERROR;
    }
    int flags = 0;
    int i = 1;
    if (objc > 2 && strcmp(Tcl_GetString(objv[1]), "-unwind") == 0) {
        flags = TCL_CANCEL_UNWIND;
        i++;
    }
    Tcl_ThreadId id;
    if (ThreadGetId(interp, objv[i], &id) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *resultArg = ++i < objc ? objv[i] : NULL;

    TclMutexGuard lock(&threadMutex);
    ThreadRecord *recPtr = ThreadFindLocked(id);
    if (recPtr == NULL) {
        ErrorNoSuchThread(interp, id);
        return TCL_ERROR;
    }
    if (threadTclVersion <= 85) {
        ThreadErrorUnsupported(interp, "not supported with this Tcl version", true);
        return TCL_ERROR;
    }
    /*
     * Holding threadMutex keeps the target registered, and its interpreter
     * alive. Tcl_CancelEval copies the text and releases the object.
     */
    Tcl_Obj *resultObj = resultArg != NULL ? Tcl_NewStringObj(Tcl_GetString(resultArg), -1) : NULL;
    return Tcl_CancelEval(recPtr->mainInterp, resultObj, NULL, flags);
}
