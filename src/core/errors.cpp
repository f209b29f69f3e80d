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
            procName = LanyxStrDup(errorProcString);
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
    job->releasePayload = (Tcl_FreeProc *)ThreadSendFree;
    /* A refused report is lost, and must not change the failing interpreter's state. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    (void)ThreadSend(interp, procThread, job, NULL, 0);
    Tcl_RestoreInterpState(interp, state);
}

/* ---- lanyx::errorproc --------------------------------------------------- */

/* Thread-exit handler of a thread that registered an error procedure. */
static void ThreadFreeError(ClientData)
{
    TclMutexGuard lock(&threadMutex);
    if (errorThreadId == Tcl_GetCurrentThread()) {
        Tcl_Free(errorProcString);
        errorProcString = NULL;
        errorThreadId = NULL;
    }
}

/*
 * lanyx::errorproc ?proc?
 * Without an argument returns the name of the procedure that reports the
 * errors of asynchronous scripts nobody waits for (empty when none). With a
 * name registers it, to run in the calling thread, replacing any earlier
 * one of any thread; an empty name takes the registration back. The
 * registration ends with the thread that made it (ThreadFreeError).
 * Locks: takes threadMutex, which guards the registration.
 */
int ThreadErrorProcObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    ThreadInit(interp);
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
        errorProcString = LanyxStrDup(name, length);
        /* Exactly one handler per thread, however often it registers. */
        Tcl_DeleteThreadExitHandler(ThreadFreeError, NULL);
        Tcl_CreateThreadExitHandler(ThreadFreeError, NULL);
    }
    return TCL_OK;
}
