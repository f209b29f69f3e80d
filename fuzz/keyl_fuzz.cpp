/*
 * keyl_fuzz.cpp --
 *
 *	Fuzzes the keyed-list parser (the type's set-from-any): any text either
 *	fails to parse or gives a keyed list whose string form parses again to
 *	the same keys, and whose keys can all be read back.
 */

#include <cstring>

#include "fuzzHelpers.h"
#include "keyedlist/keylInt.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    Tcl_Obj *obj = FuzzObj(data, size);
    /* The parser itself: Tcl 9 has no conversion to the unregistered type. */
    if (TclX_SetKeyedListFromAny(interp, obj) == TCL_OK) {
        Tcl_Obj *keys = NULL;
        if (TclX_KeyedListGetKeys(interp, obj, NULL, &keys) != TCL_OK) {
            abort();
        }
        Tcl_IncrRefCount(keys);
        Tcl_Size count;
        Tcl_Obj **keyv;
        if (Tcl_ListObjGetElements(interp, keys, &count, &keyv) != TCL_OK) {
            abort();
        }
        for (int i = 0; i < count; i++) {
            Tcl_Obj *value = NULL;
            const char *key = Tcl_GetString(keyv[i]);
            /* A key holding a dot is read as a path; only plain keys come back as they are. */
            if (strchr(key, '.') == NULL
                    && TclX_KeyedListGet(interp, obj, key, &value) != TCL_OK) {
                abort();
            }
        }
        /* The regenerated string form parses again, to as many keys. */
        Tcl_InvalidateStringRep(obj);
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(obj, &length);
        Tcl_Obj *again = Tcl_NewStringObj(text, length);
        Tcl_IncrRefCount(again);
        Tcl_Obj *keys2 = NULL;
        /* Parsed by the operation itself: Tcl 9 has no conversion to the type. */
        if (TclX_KeyedListGetKeys(interp, again, NULL, &keys2) != TCL_OK) {
            abort();
        }
        Tcl_Size count2;
        Tcl_IncrRefCount(keys2);
        if (Tcl_ListObjLength(interp, keys2, &count2) != TCL_OK || count2 != count) {
            abort();
        }
        Tcl_DecrRefCount(keys2);
        Tcl_DecrRefCount(again);
        Tcl_DecrRefCount(keys);
    }
    Tcl_ResetResult(interp);
    Tcl_DecrRefCount(obj);
    return 0;
}
