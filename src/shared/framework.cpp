/*
 * framework.cpp --
 *
 *	The shared-variable command framework: the process-wide command list,
 *	Sv_Init (which registers the commands once per process, creates them in
 *	every interpreter and creates the store), the exit handler, and element
 *	object handles (tsv::object, tsv::var and the "::%p" handle commands).
 */

#include <cstdio>
#include <cstring>

#include "shared/sv.h"
#include "keyedlist/keyedlist.h"

static int SvRunElementCommand(const SvElementCommand *row, ClientData clientData,
        Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

namespace {

/* Tcl_Alloc'ed together with its names by Sv_RegisterCommand; kept for the process. */
struct SvCommandEntry {
    char *name;                 /* the plain name; points into fullName */
    char *fullName;             /* "tsv::" + name, stored right after the record */
    Tcl_ObjCmdProc *handler;    /* NULL for an element command */
    const SvElementCommand *element;    /* the row of an element command, or NULL */
    SvCommandEntry *link;
};

constexpr char svPrefix[] = "tsv::";
constexpr size_t svPrefixLength = sizeof(svPrefix) - 1;

/* Newest first. Grows under svMutex during the once-only registrations; read
 * without a lock by the handle dispatcher. */
SvCommandEntry *svCmdInfo = NULL;

/* The core commands' registration and the type capture, once per process. */
LanyxOnce coreOnce;

int SvObjObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]);

/*
 * The core commands that are not element commands, registered in this
 * order (the names without "tsv::"), then the core element commands;
 * svCmdInfo then holds them newest first.
 */
constexpr LanyxCommandRow svCoreCommands[] = {
    {"var", SvObjObjCmd},
    {"object", SvObjObjCmd},
    {"set", SvSetObjCmd},
    {"unset", SvUnsetObjCmd},
    {"incr", SvIncrObjCmd},
    {"array", SvArrayObjCmd},
    {"names", SvNamesObjCmd},
    {"lock", SvLockObjCmd},
};

const SvPsStoreApi svPsStoreApi = {Sv_RegisterPsStore};
const SvPsStoreHooksApi svPsStoreHooksApi = {Sv_RegisterPsStoreHooks};

/* Longest "::%p" text plus room to spare. */
constexpr int SV_HANDLE_SIZE = 64;

/*
 * The tsv:: command of an element command; its row is the client data.
 * This, SvHandlerObjCmd and the handle commands are the only ways into the
 * commands, and each ends with SvWaitWrites, after the command has let go
 * of its bucket lock.
 */
int SvElementObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return SvWaitWrites(interp, SvRunElementCommand(
            static_cast<const SvElementCommand *>(clientData), NULL, interp, objc, objv));
}

/* The tsv:: command of a handler; its entry is the client data, the handler
 * gets none, as a command called by its name does. */
int SvHandlerObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    const SvCommandEntry *e = static_cast<const SvCommandEntry *>(clientData);
    return SvWaitWrites(interp, e->handler(NULL, interp, objc, objv));
}

/*
 * Registers "tsv::" + name, with a handler or an element command's row, at
 * the head of svCmdInfo. The record and its name text are one block
 * (Tcl_Alloc, freed by SvFinalize); the name is copied.
 * Locks: takes svMutex.
 */
void SvAddCommandEntry(const char *name, Tcl_ObjCmdProc *handler, const SvElementCommand *row)
{
    size_t nameLength = strlen(name);
    SvCommandEntry *e = (SvCommandEntry *)Tcl_Alloc(
            sizeof(SvCommandEntry) + svPrefixLength + nameLength + 1);
    e->fullName = (char *)(e + 1);
    memcpy(e->fullName, svPrefix, svPrefixLength);
    memcpy(e->fullName + svPrefixLength, name, nameLength + 1);
    e->name = e->fullName + svPrefixLength;
    e->handler = handler;
    e->element = row;
    TclMutexGuard lock(&svMutex);
    e->link = svCmdInfo;
    svCmdInfo = e;
}

/*
 * A handle command: runs the registered command named by objv[1] on the
 * handle's element, which comes as the client data.
 */
int SvObjDispatchObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
        Tcl_Obj *const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "args");
        return TCL_ERROR;
    }
    const char *word = Tcl_GetString(objv[1]);
    for (SvCommandEntry *e = svCmdInfo; e != NULL; e = e->link) {
        if (strcmp(e->name, word) == 0) {
            return SvWaitWrites(interp, e->element != NULL
                    ? SvRunElementCommand(e->element, clientData, interp, objc, objv)
                    : e->handler(clientData, interp, objc, objv));
        }
    }
    SvErrorBadHandleCommand(interp, word);
    return TCL_ERROR;
}

/*
 * Delete procedure of a handle command: one handle fewer for its container,
 * which a removed element then gives back once no handle names it.
 * Locks: the container's bucket.
 */
void SvHandleCommandDeleted(ClientData clientData)
{
    /* An interpreter deleted after the store was torn down at exit. */
    if (svBuckets == NULL) {
        return;
    }
    Container *c = (Container *)clientData;
    SvHeldBucket held(c->bucket);
    SvHandleCommandCount(c, -1);
}

/*
 * tsv::object / tsv::var array key ?value?: makes the element (with value,
 * or empty, when missing) and a command "::%p" in this interpreter that runs
 * element commands on it. Returns the command's name; the same element gives
 * the same name, and no later element gets it while a command of that name
 * exists. A value set here is not written through.
 * Locks: the element's bucket, through SvHeldElement.
 */
int SvObjObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvHeldElement held(interp, objc, objv, NULL, 0);
    if (held.status == TCL_ERROR) {
        return TCL_ERROR;
    }
    if (held.status == TCL_BREAK) {
        Tcl_Obj *valueWord = (objc > 3) ? objv[3] : NULL;
        Tcl_ResetResult(interp);
        if (held.Find(SV_CREATE_ARRAY | SV_CREATE_ELEMENT) != TCL_OK) {
            return TCL_ERROR;
        }
        /* Another thread may have made the element meanwhile: keep its value. */
        if (held.created && valueWord != NULL) {
            Tcl_DecrRefCount(held.container->value);
            held.container->value = Sv_DuplicateObj(valueWord);
            Tcl_IncrRefCount(held.container->value);
        }
    }
    Container *c = held.container;

    if (c->handleEntry == NULL) {
        int isNew;
        c->handleEntry = Tcl_CreateHashEntry(c->bucket->handleTable.Get(), (char *)c, &isNew);
    }
    char handle[SV_HANDLE_SIZE];
    snprintf(handle, sizeof(handle), "::%p", (void *)c);
    c->hideDotNames = (clientData != NULL);
    /*
     * An earlier handle of this element in interp is replaced, and its delete
     * procedure counts it off, before this one is counted. While any handle
     * command names the container it is not reused (see Container), so the
     * name stays this element's for as long as a command of that name exists.
     */
    if (Tcl_CreateObjCommand(interp, handle, SvObjDispatchObjCmd, c, SvHandleCommandDeleted)
            != NULL) {
        SvHandleCommandCount(c, 1);
    }

    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return held.Put(SV_VALUE_SAME);
}

/*
 * Exit handler: removes the store, then the command and type registrations.
 * Locks: bucketsMutex (in the teardown), then svMutex.
 */
void SvFinalize(ClientData)
{
    /*
     * A process may exit while its other threads still run tsv:: commands,
     * or while a thread that the thread registry does not know (a pool
     * worker past the exit wait) holds a bucket lock: then the store, the
     * command table and the copy types stay, for the process's end to take
     * away.
     */
    if (ThreadOthersRunning() || !SvStoreTeardown()) {
        return;
    }
    TclMutexGuard lock(&svMutex);
    while (svCmdInfo != NULL) {
        SvCommandEntry *e = svCmdInfo;
        svCmdInfo = e->link;
        Tcl_Free((char *)e);
    }
    SvFreeObjTypes();
}

} // namespace

/* Registers "tsv::" + name with handler (see SvAddCommandEntry). Locks: svMutex. */
void Sv_RegisterCommand(const char *name, Tcl_ObjCmdProc *handler)
{
    SvAddCommandEntry(name, handler, NULL);
}

void Sv_RegisterElementCommand(const SvElementCommand *row)
{
    SvAddCommandEntry(row->name, NULL, row);
}

/*
 * The one dispatcher of the element commands (see SvElementCommand):
 * TCL_ERROR when the element is missing or the words are wrong, else the
 * body's answer. Locks: the element's bucket, for the body's duration.
 */
static int SvRunElementCommand(const SvElementCommand *row, ClientData clientData,
        Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    SvHeldElement held(interp, objc, objv, clientData, row->flags,
            row->missing == SV_MISSING_QUIET);
    if (held.status == TCL_ERROR
            || (held.status == TCL_BREAK && row->missing == SV_MISSING_FAILS)) {
        return TCL_ERROR;
    }
    int off = held.off;
    int words = objc - off;
    if (words < row->minWords || (row->maxWords >= 0 && words > row->maxWords)
            || (row->pairs && words % 2 != 0)) {
        Tcl_WrongNumArgs(interp, off, objv, row->usage);
        return held.status == TCL_OK ? held.Put(SV_COMMAND_FAILED) : TCL_ERROR;
    }
    return row->body(interp, held, objc, objv, off);
}

/*
 * Initialises the shared variables for interp: registers the commands once
 * per process, creates every registered tsv:: command in interp, and creates
 * the store the first time. Always TCL_OK.
 * Locks: coreOnce's mutex, then svMutex (registration); svMutex; bucketsMutex.
 * The once-only set-up (LanyxRunOnce) orders this interpreter after the
 * registration.
 */
int Sv_Init(Tcl_Interp *interp)
{
    TclX_KeyedListInit(interp);
    Sv_RegisterKeylistCommands();

    LanyxRunOnce(&coreOnce, [] {
        for (const LanyxCommandRow &row : svCoreCommands) {
            Sv_RegisterCommand(row.name, row.proc);
        }
        SvRegisterCoreElementCommands();
        /* The captured types are the same in every interpreter: learn them once. */
        SvCaptureObjTypes();
    });

    Sv_RegisterListCommands();

    /* Back-ends in libraries of their own find the registration here. */
    Tcl_SetAssocData(interp, SV_PSSTORE_ASSOC, NULL, (ClientData)&svPsStoreApi);
    Tcl_SetAssocData(interp, SV_PSSTORE_HOOKS_ASSOC, NULL, (ClientData)&svPsStoreHooksApi);

    /* Entries are only ever added at the head, so the list after it is fixed. */
    SvCommandEntry *head;
    {
        TclMutexGuard lock(&svMutex);
        head = svCmdInfo;
    }
    for (SvCommandEntry *e = head; e != NULL; e = e->link) {
        if (e->element != NULL) {
            Tcl_CreateObjCommand(interp, e->fullName, SvElementObjCmd, (ClientData)e->element,
                    NULL);
        } else {
            Tcl_CreateObjCommand(interp, e->fullName, SvHandlerObjCmd, (ClientData)e, NULL);
        }
    }

    SvStoreCreate(SvFinalize);
    return TCL_OK;
}
