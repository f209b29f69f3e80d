/*
 * index_fuzz.cpp --
 *
 *	Fuzzes the list index parser SvGetIntForIndex: the first byte chooses
 *	the list's end (-1 .. 254), the rest is the index text. Every index it
 *	accepts is checked against the rules, worked out here independently:
 *	"e", "en" and "end" give the end; "end-N" gives the end plus the
 *	offset that Tcl_GetInt reads from "-N", held at INT_MIN, and so never
 *	lies beyond the end for an offset Tcl reads as zero or below (Tcl_GetInt
 *	wraps numbers past the int range, as Tcl's own indices do); any other
 *	text is a plain integer. A text of none of these forms is refused.
 */

#include <climits>
#include <cstdlib>
#include <cstring>

#include "fuzzHelpers.h"
#include "shared/sv.h"

/* The index that text stands for, or false when it is none. */
static bool FuzzExpectedIndex(Tcl_Interp *interp, const char *text, size_t length,
        int endValue, int *expected)
{
    if (length > 0 && length <= 3 && strncmp(text, "end", length) == 0) {
        *expected = endValue;
        return true;
    }
    if (length > 3 && strncmp(text, "end-", 4) == 0) {
        int offset;
        if (Tcl_GetInt(interp, text + 3, &offset) != TCL_OK) {
            return false;
        }
        long long sum = (long long)endValue + offset;
        *expected = sum < INT_MIN ? INT_MIN : (int)sum;
        return true;
    }
    if (text[0] == 'e') {
        return false;
    }
    Tcl_Obj *copy = Tcl_NewStringObj(text, (Tcl_Size)length);
    Tcl_IncrRefCount(copy);
    bool isInt = Tcl_GetIntFromObj(NULL, copy, expected) == TCL_OK;
    Tcl_DecrRefCount(copy);
    return isInt;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    Tcl_Interp *interp = FuzzInterp();
    int endValue = (int)data[0] - 1;
    Tcl_Obj *obj = FuzzObj(data + 1, size - 1);
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(obj, &length);
    int index = 0;
    int expected = 0;
    bool accepted = SvGetIntForIndex(interp, obj, endValue, &index) == TCL_OK;
    Tcl_ResetResult(interp);
    bool valid = FuzzExpectedIndex(interp, text, (size_t)length, endValue, &expected);
    if (accepted != valid || (accepted && index != expected)) {
        abort();
    }
    if (accepted && length > 3 && strncmp(text, "end-", 4) == 0) {
        int offset;
        if (Tcl_GetInt(NULL, text + 3, &offset) == TCL_OK && offset <= 0 && index > endValue) {
            abort();
        }
    }
    Tcl_ResetResult(interp);
    Tcl_DecrRefCount(obj);
    return 0;
}
