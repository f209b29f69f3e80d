/*
 * fuzzHelpers.h --
 *
 *	Shared by the libFuzzer targets: one interpreter with the package
 *	loaded, made once per process.
 */

#ifndef LANYX_FUZZ_HELPERS_H
#define LANYX_FUZZ_HELPERS_H

#include <cstdlib>

#include <tcl.h>

#include "lanyx.h"

/* The process's interpreter, with the stubs table bound and Lanyx loaded. */
inline Tcl_Interp *FuzzInterp()
{
    static Tcl_Interp *interp = NULL;
    if (interp == NULL) {
        Tcl_FindExecutable(NULL);
        interp = Tcl_CreateInterp();
        /* The parentheses call the stub library's function, which binds the
         * table; Tcl 9's also checks the header's major version and magic. */
#if TCL_MAJOR_VERSION < 9
        const char *bound = (Tcl_InitStubs)(interp, "8.6", 0);
#else
        const char *bound = (Tcl_InitStubs)(interp, "9.0-", TCL_MAJOR_VERSION << 8, TCL_STUB_MAGIC);
#endif
        if (bound == NULL || Lanyx_Init(interp) != TCL_OK) {
            abort();
        }
    }
    return interp;
}

/* A new object holding the input's bytes, with one reference. */
inline Tcl_Obj *FuzzObj(const unsigned char *data, size_t size)
{
    Tcl_Obj *obj = Tcl_NewStringObj(reinterpret_cast<const char *>(data), (int)size);
    Tcl_IncrRefCount(obj);
    return obj;
}

#endif /* LANYX_FUZZ_HELPERS_H */
