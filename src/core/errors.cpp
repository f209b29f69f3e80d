/*
 * errors.cpp --
 *
 *	Reports of script failures that nobody waits for.
 */

#include "threadInt.h"

/* The registered error procedure and its thread; both under threadMutex. */
static char *errorProcString = NULL;
static Tcl_ThreadId errorThreadId = NULL;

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
        return;
    }

    const char *argv[3] = {procName, handle, errorInfo};
    char *script = Tcl_Merge(3, argv);
    Tcl_Free(procName);
    JobRecord *job = ThreadAllocZeroed<JobRecord>();
    job->run = ThreadSendEval;
    job->payload = script; /* Tcl_Merge's text is Tcl_Alloc'ed; the job frees it */
    job->releasePayload = (Tcl_FreeProc *)threadSendFree;
    /* A refused report is lost, and must not change the failing interpreter's state. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    (void)ThreadSend(interp, procThread, job, NULL, 0);
    Tcl_RestoreInterpState(interp, state);
}
