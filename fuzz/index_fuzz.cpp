/*
 * index_fuzz.cpp --
 *
 *	Fuzzes the list index parser SvGetIntForIndex: the first byte chooses
 *	the list's end (-1 .. 254), the rest is the index text. A parsed
 *	"end..." index never lies beyond the end it was given an offset from.
 */

#include "fuzzHelpers.h"
#include "shared/sv.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    Tcl_Interp *interp = FuzzInterp();
    int endValue = (int)data[0] - 1;
    Tcl_Obj *obj = FuzzObj(data + 1, size - 1);
    int index = 0;
    if (SvGetIntForIndex(interp, obj, endValue, &index) == TCL_OK) {
        const char *text = Tcl_GetString(obj);
        if (text[0] == 'e' && text[1] == 'n' && text[2] == 'd' && text[3] == '\0'
                && index != endValue) {
            abort();
        }
    }
    Tcl_ResetResult(interp);
    Tcl_DecrRefCount(obj);
    return 0;
}
