/*
 * lanyx.h --
 *
 *	Package-wide declarations: the running core's version, the set-up of the
 *	interpreters of the package's own threads and the thread core's error
 *	reporter. The reading of the package's own "prefix%p" handles is in
 *	lanyxPlatform.h; the package-wide lock order and the lock types are in
 *	lanyxLock.h.
 */

#ifndef LANYX_H
#define LANYX_H

#include <tcl.h>

#include "lanyxAlloc.h"
#include "lanyxLock.h"
#include "lanyxPlatform.h"

#define LANYX_PACKAGE_NAME "Lanyx"
#define LANYX_VERSION "2.7.1"

/*
 * The loader looks up exactly this unmangled symbol; it is the only exported
 * function (DLLEXPORT: see lanyxPlatform.h).
 */
extern "C" DLLEXPORT int Lanyx_Init(Tcl_Interp *interp);

/*
 * The running core as major * 10 + minor (86, 90); 0 until the first
 * successful Lanyx_Init. Written once under threadMutex, read without a lock.
 * The package runs in Tcl 8.6 and 9 only (Lanyx_Init's stubs requirement):
 * what differs between the two is chosen with it.
 */
extern int threadTclVersion;

/*
 * Hands the thread core the package's entry (Lanyx_Init, in lanyx.cpp above
 * the subsystems), which ThreadInitInterp runs. Takes no lock.
 */
void ThreadSetPackageInit(Tcl_PackageInitProc *init);

/*
 * Sets up the interpreter of a thread the package starts, a thread made by
 * lanyx::create or a pool worker, the same way for both: Tcl_Init, then the
 * package. Returns TCL_OK, or TCL_ERROR with the reason as interp's result;
 * the thread's start then fails, and whoever started it gets that reason as
 * its error. Takes no lock of its own.
 */
int ThreadInitInterp(Tcl_Interp *interp);

/*
 * Reports a script failure that nobody waits for: to the registered error
 * procedure's thread, or to this thread's standard error channel.
 */
void ThreadErrorProc(Tcl_Interp *interp);

/*
 * Whether a thread other than the caller may still run package commands: a
 * registered thread, or one made by lanyx::create that has not exited yet
 * (a released thread leaves the registry before its last script is done).
 * Used at process exit. Locks: takes threadMutex.
 */
bool ThreadOthersRunning();

/*
 * Counts the calling thread in (delta 1) or out (delta -1) of the threads
 * ThreadOthersRunning sees, for package threads that lanyx::create did not
 * make (pool workers). Counting out a thread not counted in does nothing.
 * Locks: takes threadMutex.
 */
void ThreadCountWorker(int delta);

/*
 * The end of a package thread whose procedure deletes its interpreter
 * itself (a created thread, a pool worker): ThreadBeginEnding, once its
 * scripts are over, counts it as ending; ThreadEndCounted ends it, after
 * Tcl's own clean-up of the thread (its exit handlers and thread data), and
 * only then counts it out. With full finalisation, Tcl_Finalize would pull
 * the thread storage and the mutexes from under a thread still in that
 * clean-up (Tcl panics: "unable to set global TSD value"), so the process
 * exit handler ThreadAwaitEndingAtExit, run after the others, waits for the
 * ending threads, as long as one of them finishes within a second of the
 * last. Locks: threadMutex.
 */
void ThreadBeginEnding();
void ThreadEndCounted(int code);
void ThreadAwaitEndingAtExit(ClientData);

/*
 * For a thread whose own procedure made interp and deletes it before the
 * thread ends (a created thread, a pool worker): from now on lanyx::exit,
 * run in interp or a child of it, unwinds the thread's scripts instead of
 * ending the thread on the spot. After each script it runs in interp the
 * procedure tests ThreadExitUnwinding, and when it is set runs nothing more
 * there: it deletes interp and ends the thread. Registers nothing.
 */
void ThreadSetExitInterp(Tcl_Interp *interp);

/*
 * Is lanyx::exit unwinding the calling thread's scripts? Then a script's
 * failure is no failure to answer or report: the thread is as good as
 * gone, and its exit clean-up answers whoever waits on it. An event loop of
 * another subsystem that serves the thread's events (the pool's waits)
 * ends as soon as this is true, as Tcl's own loops end at a cancellation.
 * Takes no lock.
 */
bool ThreadExitUnwinding();

/*
 * The error of a script, or of a command that stopped waiting, while
 * lanyx::exit unwinds the calling thread: "thread is exiting" with the
 * error code LANYX THREAD EXITING <handle>, so that whoever called the
 * script from C (a channel handler's caller, say) learns why it failed.
 * Returns TCL_ERROR; takes no lock.
 */
int ThreadErrorExiting(Tcl_Interp *interp);
extern const char threadExitingText[];

/*
 * An invariant of the package's records, checked in debug builds (without
 * NDEBUG): a broken one panics with its text and place. Only cheap tests
 * (a count that must not go below zero, a record that must be linked);
 * other builds compile none of them.
 */
#ifdef NDEBUG
#define LANYX_CHECK(cond) ((void)0)
#else
#define LANYX_CHECK(cond) \
    ((cond) ? (void)0 : Tcl_Panic("%s:%d: broken invariant: %s", __FILE__, __LINE__, #cond))
#endif

/*
 * The package's one intrusive doubly-linked list: a record is linked through
 * two of its own fields, named by member pointers. LanyxListPush puts new
 * records at the head; a list that also keeps a tail (a queue) takes them at
 * the tail with LanyxListAppend, and LanyxListRemove is then given the tail
 * too. Only a linked record may be removed (a debug build checks it; one
 * that may not be linked is tested first with LanyxListLinked). The caller
 * holds whatever lock guards the list: head and tail are passed by
 * reference so that the lock analysis sees the access to them.
 */
template <typename T>
void LanyxListPush(T *&head, T *item, T *T::*next, T *T::*prev)
{
    item->*prev = NULL;
    item->*next = head;
    if (head != NULL) {
        head->*prev = item;
    }
    head = item;
}

template <typename T>
void LanyxListAppend(T *&head, T *&tail, T *item, T *T::*next, T *T::*prev)
{
    item->*next = NULL;
    item->*prev = tail;
    if (tail != NULL) {
        tail->*next = item;
    } else {
        head = item;
    }
    tail = item;
}

/* Whether item is in the list at head (a record not linked has no links). */
template <typename T>
bool LanyxListLinked(T *const &head, const T *item, T *T::*prev)
{
    return item->*prev != NULL || head == item;
}

template <typename T>
void LanyxListRemove(T *&head, T *item, T *T::*next, T *T::*prev)
{
    LANYX_CHECK(LanyxListLinked(head, item, prev));
    if (item->*prev != NULL) {
        (item->*prev)->*next = item->*next;
    } else if (head == item) {
        head = item->*next;
    }
    if (item->*next != NULL) {
        (item->*next)->*prev = item->*prev;
    }
    item->*next = item->*prev = NULL;
}

template <typename T>
void LanyxListRemove(T *&head, T *item, T *T::*next, T *T::*prev, T *&tail)
{
    if (item->*next == NULL && tail == item) {
        tail = item->*prev;
    }
    LanyxListRemove(head, item, next, prev);
}

/*
 * Tcl_Time arithmetic, in microseconds: the package's waits keep their
 * deadlines as microseconds on Tcl's clock (LanyxNowMicros) and hand the
 * time left to Tcl's condition waits as a Tcl_Time (LanyxTimeOfMicros,
 * for a count of 0 or more).
 */
constexpr long LANYX_MICROS_PER_SECOND = 1000000;
constexpr Tcl_WideInt LANYX_MICROS_PER_MILLI = 1000;

inline Tcl_WideInt LanyxNowMicros()
{
    Tcl_Time now;
    Tcl_GetTime(&now);
    return static_cast<Tcl_WideInt>(now.sec) * LANYX_MICROS_PER_SECOND + now.usec;
}

inline Tcl_Time LanyxTimeOfMicros(Tcl_WideInt micros)
{
    Tcl_Time t;
    t.sec = static_cast<long>(micros / LANYX_MICROS_PER_SECOND);
    t.usec = static_cast<long>(micros % LANYX_MICROS_PER_SECOND);
    return t;
}

/* One row of a command table: a command's full name and its handler. */
struct LanyxCommandRow {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

/*
 * Creates the commands of rows[0 .. count-1] in interp, in order, with no
 * client data. TCL_ERROR at the first one that cannot be created.
 */
int LanyxCreateCommands(Tcl_Interp *interp, const LanyxCommandRow *rows, size_t count);

template <size_t N>
int LanyxCreateCommands(Tcl_Interp *interp, const LanyxCommandRow (&rows)[N])
{
    return LanyxCreateCommands(interp, rows, N);
}

/*
 * Adds "\n    ("eval" body line N)" to the error information of the script
 * that just failed in interp, N being its error line: the text with which
 * the commands that run a script body (lanyx::eval, tsv::lock) report where
 * in the body the error was.
 */
void LanyxAddEvalErrorLine(Tcl_Interp *interp);

/*
 * The outcome of a script that one thread runs for another (a message, a
 * pool job, a pool worker's init script), in text, since no Tcl object
 * crosses threads: its completion code, its result and, after an error,
 * the texts of ::errorCode and ::errorInfo. Captured once, in the thread
 * that ran the script (LanyxCaptureResult; LanyxAnswerResult for an answer
 * no script gave), and then either delivered once into the interpreter that
 * wants it (LanyxDeliverResult) or dropped (LanyxDropResult); both free
 * the texts and leave the record empty again. The texts are LanyxStrDup
 * copies, except an empty result: lanyxEmptyResult, shared and never
 * freed. A record lives inside whatever carries it (a reply, a callback, a
 * job) and follows that record's allocator. The caller provides whatever
 * lock guards the carrier; these functions take none.
 */
struct LanyxResult {
    int code;
    const char *text;           /* NULL until captured; a copy, or lanyxEmptyResult */
    char *errorCode;            /* ::errorCode after an error, or NULL */
    char *errorInfo;            /* ::errorInfo after an error, or NULL */
};

extern const char lanyxEmptyResult[];

/* Fills res from interp after a script ended with code. */
void LanyxCaptureResult(Tcl_Interp *interp, int code, LanyxResult *res);

/*
 * Fills res with an answer no script gave: a copy of text (even of an empty
 * one); errorCode, taken, may be NULL.
 */
void LanyxAnswerResult(LanyxResult *res, int code, const char *text, char *errorCode);

/*
 * How a result arrives. Sync: a synchronous lanyx::send. The text of the
 * target's ::errorCode becomes the single element of the sender's error
 * code (a target's {ARITH DIVZERO} arrives as {{ARITH DIVZERO}}), the one
 * place where the code is wrapped; the message is set, even when empty.
 * Pool: tpool::get and a failed worker start. The code arrives as the list
 * it was. In both an empty result is set like any other, leaving the error
 * code and information in place. (An asynchronous send's callback reads
 * the record's texts itself: it sets variables and raises a background
 * error with the code as it was, then drops the record.)
 */
enum class LanyxDelivery { Sync, Pool };

/*
 * Delivers res into interp, the form's way: the error code and the error
 * information (appended) after an error, then the result. Returns res's
 * code; res is left empty.
 */
int LanyxDeliverResult(Tcl_Interp *interp, LanyxResult *res, LanyxDelivery form);

/* Frees res's texts, which nobody will read; res is left empty. */
void LanyxDropResult(LanyxResult *res);

#endif /* LANYX_H */
