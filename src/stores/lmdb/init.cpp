/*
 * init.cpp --
 *
 *	Lanyxlmdb_Init, the entry point of the package Lanyxlmdb: loads Lanyx
 *	when needed and registers the persistent-store kind "lmdb" with it,
 *	once per process, through the registration that Lanyx leaves in every
 *	interpreter that loaded it. After that "tsv::array bind NAME
 *	lmdb:DIR?..." works in every thread, whether or not its interpreter
 *	loaded this package.
 *
 *	The kind is registered with its optional operations where Lanyx offers
 *	them, so that a failed bind says why in its own message, in any thread.
 *	lanyx::lmdb::openerror tells the same, prefixed with the handle, for
 *	the thread's last failed lmdb bind.
 */

#include <cstring>

#include "core/lanyxStubs.h"
#include "lmdbInt.h"

namespace {

/* This library's stubs table, bound by its first load (core/lanyxStubs.h). */
LanyxStubsBinding lmStubs;

LxMutex lmRegisterMutex;
bool lmRegistered LANYX_GUARDED_BY(lmRegisterMutex) = false;

/* lanyx::lmdb::openerror: the reason of the thread's last failed lmdb bind. */
int LmOpenErrorObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, NULL);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(LmOpenError(), -1));
    return TCL_OK;
}

} // namespace

extern "C" DLLEXPORT int Lanyxlmdb_Init(Tcl_Interp *interp)
{
    auto bind = [interp] { return Tcl_InitStubs(interp, "8.6-", 0) != NULL; };
    if (!LanyxBindStubs(interp, &lmStubs, "8.6-", bind, [] { return true; })) {
        return TCL_ERROR;
    }
    if (Tcl_PkgRequire(interp, "Lanyx", "2.7.1", 0) == NULL) {
        return TCL_ERROR;
    }
    const SvPsStoreApi *api =
            (const SvPsStoreApi *)Tcl_GetAssocData(interp, SV_PSSTORE_ASSOC, NULL);
    if (api == NULL) {
        Tcl_SetObjResult(interp,
                Tcl_NewStringObj("Lanyx offers no persistent-store registration", -1));
        return TCL_ERROR;
    }
    {
        /*
         * Not under lmEnvMutex: Lanyx calls openStore with its store mutex
         * held, and registering takes that mutex.
         */
        TclMutexGuard lock(&lmRegisterMutex);
        if (!lmRegistered) {
            StoreBackend record;
            SvPsStoreHooks hooks;
            LmFillHooks(&hooks);
            const SvPsStoreHooksApi *hooksApi = (const SvPsStoreHooksApi *)Tcl_GetAssocData(
                    interp, SV_PSSTORE_HOOKS_ASSOC, NULL);
            /* Writes are acknowledged after the bucket lock only where Lanyx waits for them. */
            LmFillBackend(&record, hooksApi != NULL);
            if (hooksApi != NULL) {
                hooksApi->registerPsStoreHooks(&record, &hooks);
            } else {
                api->registerPsStore(&record);
            }
            LmInstallExitHandler();
            lmRegistered = true;
        }
    }
    Tcl_CreateObjCommand(interp, "lanyx::lmdb::openerror", LmOpenErrorObjCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "Lanyxlmdb", "2.7.1");
}
