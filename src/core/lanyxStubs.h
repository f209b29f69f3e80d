/*
 * lanyxStubs.h --
 *
 *	Binding a library to Tcl's stubs table once per process. Tcl_InitStubs
 *	stores the library's process-wide table pointers (tclStubsPtr, and the
 *	platform and internal tables it leads to) every time it is called,
 *	while the library's other threads read them in each Tcl call. So only
 *	the first load calls it, and a load that comes while it runs waits for
 *	it; every later load, from any interpreter of any thread (a child
 *	interpreter, a created thread, a pool worker, a "load" elsewhere),
 *	checks that its interpreter is one of the bound core's, storing
 *	nothing. Header-only: each library that includes it binds its own
 *	table.
 */

#ifndef LANYX_STUBS_H
#define LANYX_STUBS_H

#include <tcl.h>

#include "lanyxLock.h"

/* A library's binding, zero (unbound) in static storage. */
struct LanyxStubsBinding {
    int state;                  /* LANYX_STUBS_...; read and written atomically */
};

enum : int { LANYX_STUBS_UNBOUND = 0, LANYX_STUBS_BINDING = 1, LANYX_STUBS_BOUND = 2 };

/*
 * Checks, for a load after the first, that interp belongs to the core whose
 * table is bound and provides Tcl version (a requirement such as "8.6-"):
 * the clientData with which every interpreter provides the package Tcl is
 * its core's stubs table. Writes nothing but interp's result.
 */
inline bool LanyxCheckStubs(Tcl_Interp *interp, const char *version)
{
    void *table = NULL;
    if (Tcl_PkgRequireEx(interp, "Tcl", version, 0, &table) == NULL) {
        return false;
    }
    if (table != (void *)tclStubsPtr) {
        Tcl_SetObjResult(interp,
                Tcl_NewStringObj("interpreter uses an incompatible stubs mechanism", -1));
        return false;
    }
    return true;
}

/*
 * For the library's _Init: true when its stubs table may be used for
 * interp, false with an error in interp. The first caller runs bind() (its
 * Tcl_InitStubs calls; true when bound) and then firstLoad() (the library's
 * once-only set-up, which the package's threads may rely on; true when it
 * went well) before any other caller goes on: a caller that comes meanwhile
 * waits, then checks its interpreter with version. When either fails,
 * the binding is left as unbound, and the next load does it all again.
 */
template <typename Bind, typename FirstLoad>
bool LanyxBindStubs(Tcl_Interp *interp, LanyxStubsBinding *binding, const char *version,
        Bind bind, FirstLoad firstLoad)
{
    for (;;) {
        int seen = __atomic_load_n(&binding->state, __ATOMIC_ACQUIRE);
        if (seen == LANYX_STUBS_BOUND) {
            return LanyxCheckStubs(interp, version);
        }
        if (seen == LANYX_STUBS_UNBOUND
                && __atomic_compare_exchange_n(&binding->state, &seen, LANYX_STUBS_BINDING,
                        false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
            bool ok = bind() && firstLoad();
            __atomic_store_n(&binding->state, ok ? LANYX_STUBS_BOUND : LANYX_STUBS_UNBOUND,
                    __ATOMIC_RELEASE);
            return ok;
        }
        LanyxCpuPause();
    }
}

#endif /* LANYX_STUBS_H */
