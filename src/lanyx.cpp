/*
 * lanyx.cpp --
 *
 *	Lanyx_Init, the package's entry point, and the table of the subsystems
 *	it sets up. It sits above them all: src/core, below, knows the entry
 *	only as the procedure Lanyx_Init hands it (ThreadSetPackageInit), which
 *	the interpreters of the package's own threads run.
 */

#include "lanyx.h"
#include "lanyxPlatform.h"
#include "lanyxStubs.h"
#include "subsystems.h"

namespace {

/* The package's stubs table, bound by the first load (lanyxStubs.h). */
LanyxStubsBinding lanyxStubs;

/* Set up in this order in every interpreter that loads the package. */
constexpr Tcl_PackageInitProc *subsystems[] = {
    Thread_Init,
    Sv_Init,
    Sp_Init,
    Tpool_Init,
};

} // namespace

/*
 * Binds the stubs table (the first load only; a later one checks its
 * interpreter), sets up every subsystem in interp and provides the
 * package. Returns TCL_ERROR, with the reason in interp, at the first
 * subsystem that fails (later ones are not set up) or when the package
 * cannot be provided.
 */
extern "C" int Lanyx_Init(Tcl_Interp *interp)
{
    auto bind = [interp] { return Tcl_InitStubs(interp, "8.6-", 0) != NULL; };
    auto firstLoad = [] {
        LanyxPinLibrary();
        return true;
    };
    if (!LanyxBindStubs(interp, &lanyxStubs, "8.6-", bind, firstLoad)) {
        return TCL_ERROR;
    }
    ThreadSetPackageInit(Lanyx_Init);
    for (Tcl_PackageInitProc *init : subsystems) {
        if (init(interp) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return Tcl_PkgProvideEx(interp, LANYX_PACKAGE_NAME, LANYX_VERSION, NULL);
}
