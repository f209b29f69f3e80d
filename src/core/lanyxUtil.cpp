/*
 * lanyxUtil.cpp --
 *
 *	Helpers that every subsystem uses, so that each has one home: the
 *	creation of a command table, and the "eval" body line of a failed
 *	script body.
 */

#include "lanyx.h"

int LanyxCreateCommands(Tcl_Interp *interp, const LanyxCommandRow *rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (Tcl_CreateObjCommand(interp, rows[i].name, rows[i].proc, NULL, NULL) == NULL) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

void LanyxAddEvalErrorLine(Tcl_Interp *interp)
{
    Tcl_AppendObjToErrorInfo(interp,
            Tcl_ObjPrintf("\n    (\"eval\" body line %d)", Tcl_GetErrorLine(interp)));
}
