/*
 * handle_fuzz.cpp --
 *
 *	Fuzzes the handle parsers of threads, pools and sync objects through
 *	the commands that take a handle. No object exists, so every command
 *	must fail cleanly (or, for lanyx::exists, answer 0 unless the text names
 *	this thread).
 */

#include "fuzzHelpers.h"

static const char *const handleCommands[][3] = {
    {"lanyx::exists", NULL, NULL},
    {"lanyx::configure", NULL, "-eventmark"},
    {"tpool::suspend", NULL, NULL},
    {"tpool::get", NULL, "1"},
    {"lanyx::mutex", "unlock", NULL},
    {"lanyx::rwmutex", "unlock", NULL},
    {"lanyx::cond", "notify", NULL},
    {"lanyx::mutex", "destroy", NULL},
};

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    Tcl_Obj *handle = FuzzObj(data, size);
    for (const auto &command : handleCommands) {
        Tcl_Obj *objv[4];
        int objc = 0;
        objv[objc++] = Tcl_NewStringObj(command[0], -1);
        if (command[1] != NULL) {
            objv[objc++] = Tcl_NewStringObj(command[1], -1);
        }
        objv[objc++] = handle;
        if (command[2] != NULL) {
            objv[objc++] = Tcl_NewStringObj(command[2], -1);
        }
        for (int i = 0; i < objc; i++) {
            Tcl_IncrRefCount(objv[i]);
        }
        Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);
        Tcl_ResetResult(interp);
        for (int i = 0; i < objc; i++) {
            Tcl_DecrRefCount(objv[i]);
        }
    }
    Tcl_DecrRefCount(handle);
    return 0;
}
