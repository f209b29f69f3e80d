/*
 * configure.cpp --
 *
 *	Commands that change another thread's settings or state:
 *	lanyx::configure (its options -eventmark, -unwindonerror, -errorstate)
 *	and lanyx::cancel.
 */

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "threadInt.h"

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
    /* Each option with the length of its shortest accepted abbreviation. */
    static const struct {
        const char *name;
        size_t shortest;
        ThreadOption option;
    } threadOptions[] = {
        {"-eventmark", sizeof("-eve") - 1, OPT_EVENTMARK},
        {"-unwindonerror", sizeof("-un") - 1, OPT_UNWINDONERROR},
        {"-errorstate", sizeof("-err") - 1, OPT_ERRORSTATE},
    };
    size_t len = strlen(name);
    for (const auto &row : threadOptions) {
        if (len >= row.shortest && len <= strlen(row.name) && strncmp(name, row.name, len) == 0) {
            return row.option;
        }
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
        ThreadErrorNoSuchThread(interp, id);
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
        ThreadErrorNoSuchThread(interp, id);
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
            recPtr->progressCond.Notify();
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

/*
 * lanyx::configure id ?optionName? ?value? ?optionName value ...?
 * Without an option returns the list of every option and its value; with
 * one option its value; with pairs sets each in turn (-eventmark wakes the
 * senders that the old mark held back). Option names may be abbreviated.
 * Errors: the usage, the missing thread, an unknown option name on reading,
 * a value of the wrong kind; pairs before a failing one stay set.
 * Locks: takes threadMutex for each read or each pair set.
 */
int ThreadConfigureObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2 || (objc > 3 && objc % 2 != 0)) {
        Tcl_WrongNumArgs(interp, 1, objv, "threadlId ?optionName? ?value? ?optionName value?...");
        return TCL_ERROR;
    }
    ThreadInit(interp);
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

/*
 * lanyx::cancel ?-unwind? id ?result?
 * Cancels the script that the thread's main interpreter is running, with
 * Tcl_CancelEval: a catch stops the cancellation unless -unwind is given.
 * result, when given, becomes the cancelled script's error message.
 * Returns Tcl_CancelEval's code. Errors: the usage, the missing thread.
 * Locks: holds threadMutex across Tcl_CancelEval, so that the target stays
 * registered and its interpreter alive meanwhile.
 */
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
        ThreadErrorNoSuchThread(interp, id);
        return TCL_ERROR;
    }
    /*
     * Holding threadMutex keeps the target registered, and its interpreter
     * alive. Tcl_CancelEval copies the text and releases the object.
     */
    Tcl_Obj *resultObj = resultArg != NULL ? Tcl_NewStringObj(Tcl_GetString(resultArg), -1) : NULL;
    return Tcl_CancelEval(recPtr->mainInterp, resultObj, NULL, flags);
}
