/*
 * psstore.h --
 *
 *	The record through which a persistent-store back-end plugs into the
 *	shared-variable store. A back-end kind fills one StoreBackend and hands
 *	it to Sv_RegisterPsStore; "tsv::array bind array KIND:ADDRESS" then opens
 *	a store of that kind for the array.
 *
 *	Contract for back-end authors:
 *	- Sv_RegisterPsStore copies the record, so the caller's record may be
 *	  temporary. typeName itself is not copied: it must stay valid for the
 *	  life of the process (a string literal is the usual choice).
 *	- Each bound array gets its own copy of the record; storeHandle of that
 *	  copy holds what openStore returned.
 *	- All operations except openStore are called with the lock of the bound
 *	  array's bucket held, so calls for one store never overlap, but two
 *	  arrays of different buckets may call into the same back-end (even the
 *	  same store) at once from different threads.
 *	- openStore runs under the registration mutex and holds no bucket lock.
 *	  At process exit, when no other package thread runs or holds a bucket
 *	  lock, the exiting thread calls closeStore for every bound array, with
 *	  its bucket lock held as always, and the arrays are then let go from
 *	  memory only: no key is deleted from a store at exit. (Otherwise the
 *	  stores stay open for the process's end.)
 *	- Refusals: a putValue of -1 fails the command with lastError's text and
 *	  leaves the change in memory; a deleteKey of -1 leaves the element as it
 *	  was, in memory and in the store. A bind whose write of an element
 *	  already in memory is refused calls closeStore on the store it opened
 *	  and leaves the array unbound.
 *	- Keys and values are zero-terminated strings; lengths are byte counts.
 *	  A value handed out by getValue, firstEntry or nextEntry is given back
 *	  through freeData once it has been copied; keys handed out by the walk
 *	  remain the back-end's.
 */

#ifndef LANYX_PSSTORE_H
#define LANYX_PSSTORE_H

#include <tcl.h>

/* The length of a value in the operations below, in bytes. */
typedef int SvPsLength;

/* Opens the store at address (the part of the bind handle after its first
 * ":", or NULL when the handle has none). NULL: the store cannot be opened. */
typedef ClientData (SvPsOpenProc)(const char *address);
/* 0 and *valuePtr, *lengthPtr set when key is in the store; otherwise non-zero. */
typedef int (SvPsGetProc)(ClientData store, const char *key, char **valuePtr, SvPsLength *lengthPtr);
/* Stores value under key. -1 on failure. */
typedef int (SvPsPutProc)(ClientData store, const char *key, const char *value, SvPsLength length);
/* Starts (first) or continues (next) a walk over all entries; 0 while an
 * entry was delivered. */
typedef int (SvPsWalkProc)(ClientData store, char **keyPtr, char **valuePtr,
        SvPsLength *lengthPtr);
/* Removes key. -1 on failure. */
typedef int (SvPsDeleteProc)(ClientData store, const char *key);
/* Closes the store. -1 on failure. */
typedef int (SvPsCloseProc)(ClientData store);
/* Gives back a value delivered by getValue or the walk. */
typedef void (SvPsFreeProc)(char *data);
/* Text of the last failure of the store; used as the command's error message. */
typedef const char *(SvPsErrorProc)(ClientData store);

/* Twelve pointer-sized words, in this order. Usable from C and C++. */
typedef struct StoreBackend StoreBackend;
struct StoreBackend {
    const char *typeName;       /* matched against the bind handle before its first ":" */
    ClientData storeHandle;     /* the open store (in a bound array's copy) */
    SvPsOpenProc *openStore;
    SvPsGetProc *getValue;
    SvPsPutProc *putValue;
    SvPsWalkProc *firstEntry;
    SvPsWalkProc *nextEntry;
    SvPsDeleteProc *deleteKey;
    SvPsCloseProc *closeStore;
    SvPsFreeProc *freeData;
    SvPsErrorProc *lastError;
    struct StoreBackend *link;  /* next record of the list it is in */
};

/*
 * Optional operations of a back-end kind, beyond the twelve words of its
 * record, registered together with the record (Sv_RegisterPsStoreHooks or
 * SvPsStoreHooksApi below). Any of them may be NULL: a kind without one
 * (or registered without hooks) is used as if it had none.
 *
 * openError: why the last openStore of the calling thread gave NULL, or
 *   NULL when it does not know. Called right after that openStore, in the
 *   same thread; the text is the back-end's and need only stay valid until
 *   the thread's next openStore. A failed bind then says
 *   'can't open persistent storage on "HANDLE": TEXT'.
 *
 * beginBatch, endBatch: make several writes of one store one unit, stored
 *   in one step (for a transactional store: one transaction, so that after
 *   a crash either all of them are there or none). Lanyx brackets with them
 *   every write-through of a "tsv::lock ARRAY script" of a bound array, of
 *   "tsv::array set" and "reset", and the first write of a bind; brackets
 *   never nest for one store (Lanyx counts nested ones itself). Both are
 *   called with the bucket lock held. beginBatch returns 0, or -1 when the
 *   store will not batch now (the writes then go one by one, as without
 *   these operations). Between the two, putValue and deleteKey return 0
 *   and keep the change for endBatch; getValue must see those changes.
 *   endBatch stores them: 0, or -1 (lastError's text: none of them stored;
 *   the changes stay in memory). closeStore with a batch open stores it
 *   first. Both or neither must be given.
 *
 * waitWrites: lets a store acknowledge writes after the bucket lock is let
 *   go, so that writes of several threads (to one array too) can share one
 *   flush. Lanyx calls it in the thread that wrote, when the tsv:: command
 *   that called putValue or endBatch has let go of the element's bucket
 *   lock (an outer tsv::lock may still hold one), before the command
 *   returns; a bind calls it for its first write with the array's bucket
 *   lock held, so that a refusal leaves the array unbound. It returns once every write that this thread handed to stores
 *   of this kind is stored: NULL, or the text of the first refusal among
 *   them, which the command then fails with (the changes stay in memory).
 *   With it, putValue and endBatch may return 0 before the write is stored
 *   and report a refusal through waitWrites instead; deleteKey must still
 *   answer for itself. Another thread may read a value before its write is
 *   acknowledged; a store must then keep writes in the order it got them.
 *
 * walkError: tells a walk that stopped on an error from one that reached
 *   its end. Called once firstEntry or nextEntry has returned non-zero:
 *   NULL when every entry was delivered, else the text of the failure. A
 *   bind whose walk failed closes the store and fails with that text after
 *   the can't-open message, the array as it was before (none of the store's
 *   keys loaded). Without it, a walk's end is taken as the store's end.
 *
 * readError: tells a key that is not in the store from one that the store
 *   could not read. Called once getValue has returned non-zero: NULL when
 *   the key is not there, else the text of the failure. The command that
 *   asked then fails with that text (errorCode LANYX STORE FAILED array),
 *   and no element is made; a bind fails as for walkError. Without it, a
 *   failed read is taken as a missing key.
 */
typedef const char *(SvPsOpenErrorProc)(void);
typedef int (SvPsBatchProc)(ClientData store);
typedef const char *(SvPsWaitProc)(void);

typedef struct SvPsStoreHooks {
    SvPsOpenErrorProc *openError;
    SvPsBatchProc *beginBatch;
    SvPsBatchProc *endBatch;
    SvPsWaitProc *waitWrites;
    SvPsErrorProc *walkError;
    SvPsErrorProc *readError;
} SvPsStoreHooks;

#ifdef __cplusplus
/*
 * Registers a back-end kind; the newest registration of a name wins. For
 * code linked into the package; a separate library uses SvPsStoreApi below.
 */
void Sv_RegisterPsStore(const StoreBackend *record);
/* The same, with the kind's optional operations (copied, as the record is). */
void Sv_RegisterPsStoreHooks(const StoreBackend *record, const SvPsStoreHooks *hooks);
#endif

/*
 * A back-end built as a library of its own cannot link against the package;
 * it finds the registration through any interpreter that has loaded the
 * package:
 *
 *     const SvPsStoreApi *api =
 *         (const SvPsStoreApi *)Tcl_GetAssocData(interp, SV_PSSTORE_ASSOC, NULL);
 *     if (api != NULL) api->registerPsStore(&record);
 */
#define SV_PSSTORE_ASSOC "Lanyx.psStore"
typedef struct SvPsStoreApi {
    void (*registerPsStore)(const StoreBackend *record);
} SvPsStoreApi;

/*
 * Registration with optional operations, found the same way under its own
 * key (a Lanyx without it has no such data: register the record alone):
 *
 *     const SvPsStoreHooksApi *hapi = (const SvPsStoreHooksApi *)
 *         Tcl_GetAssocData(interp, SV_PSSTORE_HOOKS_ASSOC, NULL);
 *     if (hapi != NULL) hapi->registerPsStoreHooks(&record, &hooks);
 */
#define SV_PSSTORE_HOOKS_ASSOC "Lanyx.psStoreHooks"
typedef struct SvPsStoreHooksApi {
    void (*registerPsStoreHooks)(const StoreBackend *record, const SvPsStoreHooks *hooks);
} SvPsStoreHooksApi;

#endif /* LANYX_PSSTORE_H */
