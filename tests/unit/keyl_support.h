/*
 * keyl_support.h --
 *
 *	Small helpers shared by the keyed-list unit tests: owned Tcl objects,
 *	parsing a text into a keyed list and describing a representation.
 */

#ifndef LANYX_KEYL_SUPPORT_H
#define LANYX_KEYL_SUPPORT_H

#include <string>

#include <tcl.h>

#include "keyedlist/keylInt.h"

extern Tcl_Interp *unitInterp;

/* Holds one reference to a Tcl object for the scope. */
struct ObjRef {
    Tcl_Obj *obj;
    explicit ObjRef(Tcl_Obj *o) : obj(o) { Tcl_IncrRefCount(obj); }
    ~ObjRef() { Tcl_DecrRefCount(obj); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    Tcl_Obj *operator->() const { return obj; }
    operator Tcl_Obj *() const { return obj; }
};

inline Tcl_Obj *Str(const char *text) { return Tcl_NewStringObj(text, -1); }

inline std::string TextOf(Tcl_Obj *obj) { return Tcl_GetString(obj); }

inline std::string ResultText() { return Tcl_GetStringResult(unitInterp); }

/* "key=value" for each entry, space separated, values by their text. */
inline std::string Describe(Tcl_Obj *keyl)
{
    KeyedListRep *rep = KeyedListRepOf(keyl);
    std::string out;
    for (int i = 0; i < rep->size; i++) {
        if (i > 0) {
            out += ' ';
        }
        out += rep->items[i].keyText;
        out += '=';
        out += Tcl_GetString(rep->items[i].value);
    }
    return out;
}

/* The value at path, or "<break>" / "<error: message>". */
inline std::string GetText(Tcl_Obj *keyl, const char *path)
{
    Tcl_ResetResult(unitInterp);
    Tcl_Obj *value = NULL;
    int code = TclX_KeyedListGet(unitInterp, keyl, path, &value);
    if (code == TCL_BREAK) {
        return value == NULL ? "<break>" : "<break with a value>";
    }
    if (code != TCL_OK) {
        return "<error: " + ResultText() + ">";
    }
    return TextOf(value);
}

/* The keys at path as a list text, or "<break>" / "<error: message>". */
inline std::string KeysText(Tcl_Obj *keyl, const char *path)
{
    Tcl_ResetResult(unitInterp);
    Tcl_Obj *keys = NULL;
    int code = TclX_KeyedListGetKeys(unitInterp, keyl, path, &keys);
    if (code == TCL_BREAK) {
        return "<break>";
    }
    if (code != TCL_OK) {
        return "<error: " + ResultText() + ">";
    }
    ObjRef hold(keys);
    return TextOf(keys);
}

#endif /* LANYX_KEYL_SUPPORT_H */
