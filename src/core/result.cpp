/*
 * result.cpp --
 *
 *	The outcome of a script run for another thread (LanyxResult, see
 *	lanyx.h): captured in the thread that ran it, delivered or dropped in
 *	the thread that wanted it. The one place where a result is turned into
 *	text and back.
 */

#include "lanyx.h"

const char lanyxEmptyResult[] = "";

/* A copy of text, or the shared empty result. */
static const char *LanyxResultText(const char *text, Tcl_Size length)
{
    return length == 0 ? lanyxEmptyResult : LanyxStrDup(text, length);
}

void LanyxCaptureResult(Tcl_Interp *interp, int code, LanyxResult *res)
{
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length);
    res->code = code;
    res->text = LanyxResultText(text, length);
    res->errorCode = res->errorInfo = NULL;
    if (code == TCL_ERROR) {
        const char *errorCode = Tcl_GetVar2(interp, "errorCode", NULL, TCL_GLOBAL_ONLY);
        if (errorCode != NULL) {
            res->errorCode = LanyxStrDup(errorCode);
        }
        const char *info = Tcl_GetVar2(interp, "errorInfo", NULL, TCL_GLOBAL_ONLY);
        if (info != NULL) {
            res->errorInfo = LanyxStrDup(info);
        }
    }
}

void LanyxAnswerResult(LanyxResult *res, int code, const char *text, char *errorCode)
{
    res->code = code;
    res->text = LanyxStrDup(text);
    res->errorCode = errorCode;
    res->errorInfo = NULL;
}

void LanyxDropResult(LanyxResult *res)
{
    if (res->text != NULL && res->text != lanyxEmptyResult) {
        Tcl_Free(const_cast<char *>(res->text));
    }
    if (res->errorCode != NULL) {
        Tcl_Free(res->errorCode);
    }
    if (res->errorInfo != NULL) {
        Tcl_Free(res->errorInfo);
    }
    res->text = NULL;
    res->errorCode = res->errorInfo = NULL;
}

int LanyxDeliverResult(Tcl_Interp *interp, LanyxResult *res, LanyxDelivery form)
{
    if (res->code == TCL_ERROR) {
        if (res->errorCode != NULL) {
            if (form == LanyxDelivery::Sync) {
                /*
                 * A synchronous send, and only it, wraps the code: the
                 * target's whole ::errorCode text is one element here.
                 */
                Tcl_SetErrorCode(interp, res->errorCode, (char *)NULL);
            } else {
                Tcl_SetObjErrorCode(interp, Tcl_NewStringObj(res->errorCode, -1));
            }
        }
        if (res->errorInfo != NULL) {
            Tcl_AppendObjToErrorInfo(interp, Tcl_NewStringObj(res->errorInfo, -1));
        }
    }
    if (res->text != NULL) {
        /* Not Tcl_ResetResult for an empty one: it clears the error code and information set above. */
        Tcl_SetObjResult(interp,
                res->text == lanyxEmptyResult ? Tcl_NewObj() : Tcl_NewStringObj(res->text, -1));
    }
    LanyxDropResult(res);
    return res->code;
}
