/*
 * list_cmds.cpp --
 *
 *	The tsv list commands: lpop, lpush, lappend, lreplace, linsert, llength,
 *	lindex, lrange, lsearch and lset. Each works on the element's value as a
 *	list, in place, under the element's bucket lock. Arguments go in as
 *	copies and results come out as copies, except the element that lpop
 *	removes, which leaves the store whole. Also the index parser they share
 *	and the thread-safe duplicator for Tcl's list type.
 */

#include <cctype>
#include <climits>
#include <cstring>

#include "shared/sv.h"

namespace {

LanyxOnce listOnce;

/* Copies of objv[0 .. count-1] in a Tcl_Alloc'd array; NULL for none. */
Tcl_Obj **SvCopyObjs(int count, Tcl_Obj *const objv[])
{
    if (count <= 0) {
        return NULL;
    }
    Tcl_Obj **copies = (Tcl_Obj **)Tcl_Alloc(count * sizeof(Tcl_Obj *));
    for (int i = 0; i < count; i++) {
        copies[i] = Sv_DuplicateObj(objv[i]);
        Tcl_IncrRefCount(copies[i]);
    }
    return copies;
}

/* Drops the references of SvCopyObjs and frees the array. */
void SvFreeCopies(int count, Tcl_Obj **copies)
{
    for (int i = 0; i < count; i++) {
        Tcl_DecrRefCount(copies[i]);
    }
    if (copies != NULL) {
        Tcl_Free((char *)copies);
    }
}

/* Every element of the list source as a copy; the list type for copy. */
void DupListObjShared(Tcl_Obj *source, Tcl_Obj *copy)
{
    Tcl_Size count;
    Tcl_Obj **elements;
    Tcl_ListObjGetElements(NULL, source, &count, &elements);
    if (count == 0) {
        /*
         * A fresh empty list of its own. Tcl's own duplicate would share the
         * source's internal list record, whose reference count is not
         * locked, with a copy that another thread will own.
         */
        Tcl_Obj *placeholder = Tcl_NewObj();
        Tcl_SetListObj(copy, 1, &placeholder);
        Tcl_ListObjReplace(NULL, copy, 0, 1, 0, NULL);
        return;
    }
    Tcl_Obj **copies = (Tcl_Obj **)Tcl_Alloc(count * sizeof(Tcl_Obj *));
    for (int i = 0; i < count; i++) {
        copies[i] = Sv_DuplicateObj(elements[i]);
    }
    Tcl_SetListObj(copy, count, copies);
    Tcl_Free((char *)copies);
}

/* Whether text looks like an integer written with a leading zero. */
bool SvLooksOctal(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    while (isspace(*p)) {
        p++;
    }
    if (*p == '+' || *p == '-') {
        p++;
    }
    if (*p != '0') {
        return false;
    }
    while (isdigit(*p)) {
        p++;
    }
    while (isspace(*p)) {
        p++;
    }
    return *p == '\0';
}

} // namespace

/*
 * Parses an index: an integer, or "end" (also "e" and "en") standing for
 * endValue, or "end-N". TCL_ERROR with the bad-index message (and a hint for
 * octal-looking text) when interp is given.
 */
int SvGetIntForIndex(Tcl_Interp *interp, Tcl_Obj *index, int endValue, int *result)
{
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(index, &length);
    if (text[0] == 'e' && strncmp(text, "end", length < 3 ? length : 3) == 0) {
        if (length <= 3) {
            *result = endValue;
            return TCL_OK;
        }
        if (text[3] == '-') {
            int offset;
            if (Tcl_GetInt(interp, text + 3, &offset) != TCL_OK) {
                return TCL_ERROR;
            }
            /* In 64 bits: "end-2147483648" of an empty list must not overflow. */
            long long sum = (long long)endValue + offset;
            *result = sum < INT_MIN ? INT_MIN : (int)sum;
            return TCL_OK;
        }
    } else if (Tcl_GetIntFromObj(NULL, index, result) == TCL_OK) {
        return TCL_OK;
    }
    if (interp != NULL) {
        SvErrorBadIndex(interp, text, SvLooksOctal(text));
    }
    return TCL_ERROR;
}

namespace {

/* tsv::lpop array key ?index?: removes and returns one element (the head by default). */
int SvLpopBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    int index = 0;
    if (Tcl_ListObjLength(interp, c->value, &length) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (objc - off == 1 && SvGetIntForIndex(interp, objv[off], length - 1, &index) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (index < 0 || index >= length) {
        return held.Put(SV_VALUE_CHANGED);
    }
    Tcl_Obj *element;
    Tcl_ListObjIndex(interp, c->value, index, &element);
    Tcl_IncrRefCount(element);
    if (Tcl_ListObjReplace(interp, c->value, index, 1, 0, NULL) != TCL_OK) {
        Tcl_DecrRefCount(element);
        return held.Put(SV_COMMAND_FAILED);
    }
    /* Out of the list, nothing in the store refers to it: handed over as it is. */
    Tcl_SetObjResult(interp, element);
    Tcl_DecrRefCount(element);
    return held.Put(SV_VALUE_CHANGED);
}

/* tsv::lpush array key element ?index?: inserts a copy at the head or before index. */
int SvLpushBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    int n = objc - off;
    Tcl_Size length;
    int index = 0;
    if (Tcl_ListObjLength(interp, c->value, &length) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (n == 2) {
        if (SvGetIntForIndex(interp, objv[off + 1], length, &index) != TCL_OK) {
            return held.Put(SV_COMMAND_FAILED);
        }
        index = index < 0 ? 0 : (index > length ? length : index);
    }
    Tcl_Obj *copy = Sv_DuplicateObj(objv[off]);
    Tcl_IncrRefCount(copy);
    int rc = Tcl_ListObjReplace(interp, c->value, index, 0, 1, &copy);
    Tcl_DecrRefCount(copy);
    if (rc != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    return held.Put(SV_VALUE_CHANGED);
}

/* tsv::lappend array key value ?value ...?: appends copies; a copy of the new list. */
int SvLappendBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    for (int i = off; i < objc; i++) {
        Tcl_Obj *copy = Sv_DuplicateObj(objv[i]);
        Tcl_IncrRefCount(copy);
        int rc = Tcl_ListObjAppendElement(interp, c->value, copy);
        Tcl_DecrRefCount(copy);
        if (rc != TCL_OK) {
            return held.Put(SV_COMMAND_FAILED);
        }
    }
    Tcl_SetObjResult(interp, Sv_DuplicateObj(c->value));
    return held.Put(SV_VALUE_CHANGED);
}

/* tsv::lreplace array key first last ?element ...?: replaces a range by copies. */
int SvLreplaceBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    int first, last;
    if (Tcl_ListObjLength(interp, c->value, &length) != TCL_OK
            || SvGetIntForIndex(interp, objv[off], length - 1, &first) != TCL_OK
            || SvGetIntForIndex(interp, objv[off + 1], length - 1, &last) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (first < 0) {
        first = 0;
    }
    if (length > 0 && first >= length) {
        SvErrorIndexRange(interp, Tcl_GetString(objv[off]), true);
        return held.Put(SV_COMMAND_FAILED);
    }
    if (last >= length) {
        last = length - 1;
    }
    int count = (first <= last) ? last - first + 1 : 0;
    int ninsert = objc - off - 2;
    Tcl_Obj **copies = SvCopyObjs(ninsert, objv + off + 2);
    int rc = Tcl_ListObjReplace(interp, c->value, first, count, ninsert, copies);
    SvFreeCopies(ninsert, copies);
    return held.Put(rc == TCL_OK ? SV_VALUE_CHANGED : SV_COMMAND_FAILED);
}

/* tsv::linsert array key index element ?element ...?: inserts copies before index. */
int SvLinsertBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    int index;
    if (Tcl_ListObjLength(interp, c->value, &length) != TCL_OK
            || SvGetIntForIndex(interp, objv[off], length, &index) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    index = index < 0 ? 0 : (index > length ? length : index);
    int ninsert = objc - off - 1;
    Tcl_Obj **copies = SvCopyObjs(ninsert, objv + off + 1);
    int rc = Tcl_ListObjReplace(interp, c->value, index, 0, ninsert, copies);
    SvFreeCopies(ninsert, copies);
    return held.Put(rc == TCL_OK ? SV_VALUE_CHANGED : SV_COMMAND_FAILED);
}

/* tsv::llength array key: the list's length. */
int SvLlengthBody(Tcl_Interp *interp, SvHeldElement &held, int, Tcl_Obj *const[], int)
        SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    if (Tcl_ListObjLength(interp, c->value, &length) != TCL_OK) {
        held.Put(SV_VALUE_SAME);
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    Tcl_SetIntObj(Tcl_GetObjResult(interp), length);
    return held.Put(SV_VALUE_SAME);
}

/* tsv::lindex array key index: a copy of one element, or empty outside the list. */
int SvLindexBody(Tcl_Interp *interp, SvHeldElement &held, int, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    int index;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, c->value, &length, &elements) != TCL_OK
            || SvGetIntForIndex(interp, objv[off], length - 1, &index) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (index >= 0 && index < length) {
        Tcl_SetObjResult(interp, Sv_DuplicateObj(elements[index]));
    }
    return held.Put(SV_VALUE_SAME);
}

/* tsv::lrange array key first last: a new list of copies of the range. */
int SvLrangeBody(Tcl_Interp *interp, SvHeldElement &held, int, Tcl_Obj *const objv[],
        int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Size length;
    int first, last;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, c->value, &length, &elements) != TCL_OK
            || SvGetIntForIndex(interp, objv[off], length - 1, &first) != TCL_OK
            || SvGetIntForIndex(interp, objv[off + 1], length - 1, &last) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    if (first < 0) {
        first = 0;
    }
    if (last >= length) {
        last = length - 1;
    }
    if (first > last) {
        return held.Put(SV_VALUE_SAME);
    }
    int count = last - first + 1;
    Tcl_Obj **copies = (Tcl_Obj **)Tcl_Alloc(count * sizeof(Tcl_Obj *));
    for (int i = 0; i < count; i++) {
        copies[i] = Sv_DuplicateObj(elements[first + i]);
    }
    Tcl_ResetResult(interp);
    Tcl_SetListObj(Tcl_GetObjResult(interp), count, copies);
    Tcl_Free((char *)copies);
    return held.Put(SV_VALUE_SAME);
}

/* tsv::lsearch array key ?mode? pattern: index of the first match, or -1. */
int SvLsearchBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    static const char *const modes[] = {"-exact", "-glob", "-regexp", NULL};
    enum { LS_EXACT, LS_GLOB, LS_REGEXP };

    Container *c = held.container;
    int n = objc - off;
    int mode = LS_GLOB;
    if (n == 2 && Tcl_GetIndexFromObjStruct(interp, objv[off], modes, sizeof(char *),
                          "search mode", 0, &mode) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    Tcl_Obj *patternObj = objv[objc - 1];
    Tcl_Size patternLength;
    const char *pattern = Tcl_GetStringFromObj(patternObj, &patternLength);

    Tcl_Size length;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, c->value, &length, &elements) != TCL_OK) {
        return held.Put(SV_COMMAND_FAILED);
    }
    int found = -1;
    for (int i = 0; i < length && found < 0; i++) {
        Tcl_Size elementLength;
        const char *text = Tcl_GetStringFromObj(elements[i], &elementLength);
        bool match = false;
        switch (mode) {
        case LS_EXACT:
            match = elementLength == patternLength && memcmp(text, pattern, patternLength) == 0;
            break;
        case LS_GLOB:
            match = Tcl_StringMatch(text, pattern);
            break;
        case LS_REGEXP: {
            int rc = Tcl_RegExpMatchObj(interp, elements[i], patternObj);
            if (rc < 0) {
                return held.Put(SV_COMMAND_FAILED);
            }
            match = rc > 0;
            break;
        }
        }
        if (match) {
            found = i;
        }
    }
    Tcl_ResetResult(interp);
    Tcl_SetIntObj(Tcl_GetObjResult(interp), found);
    return held.Put(SV_VALUE_SAME);
}

/*
 * tsv::lset array key index ?index...? value: replaces a nested element in
 * place (one index word is read as a list of indices); the lists on the path
 * stay the same objects and their strings are invalidated. A copy of the
 * whole new list.
 */
int SvLsetBody(Tcl_Interp *interp, SvHeldElement &held, int objc,
        Tcl_Obj *const objv[], int off) SV_ELEMENT_BODY
{
    Container *c = held.container;
    Tcl_Obj *value = objv[objc - 1];
    Tcl_Size nindex = objc - off - 1;
    Tcl_Obj *const *indices = objv + off;
    Tcl_Obj **indexList;
    if (nindex == 1) {
        if (Tcl_ListObjGetElements(interp, objv[off], &nindex, &indexList) != TCL_OK) {
            return held.Put(SV_COMMAND_FAILED);
        }
        indices = indexList;
    }

    /* The lists along the path, outermost first, for the invalidation. */
    constexpr int inlinePath = 16;      /* deeper paths take the heap */
    Tcl_Obj *pathBuffer[inlinePath];
    Tcl_Obj **path = (nindex <= inlinePath) ? pathBuffer
            : (Tcl_Obj **)Tcl_Alloc(nindex * sizeof(Tcl_Obj *));
    struct PathFree {
        Tcl_Obj **path, **buffer;
        ~PathFree() { if (path != buffer) Tcl_Free((char *)path); }
    } pathFree{path, pathBuffer};

    Tcl_Obj *list = c->value;
    for (int level = 0; level < nindex; level++) {
        Tcl_Size length;
        int index;
        Tcl_Obj **elements;
        if (Tcl_ListObjGetElements(interp, list, &length, &elements) != TCL_OK
                || SvGetIntForIndex(interp, indices[level], length - 1, &index) != TCL_OK) {
            return held.Put(SV_COMMAND_FAILED);
        }
        if (index < 0 || index >= length) {
            SvErrorIndexRange(interp, Tcl_GetString(indices[level]), false);
            return held.Put(SV_COMMAND_FAILED);
        }
        path[level] = list;
        if (level == nindex - 1) {
            Tcl_Obj *copy = Sv_DuplicateObj(value);
            Tcl_IncrRefCount(copy);
            Tcl_ListObjReplace(NULL, list, index, 1, 1, &copy);
            Tcl_DecrRefCount(copy);
            break;
        }
        Tcl_Obj *inner = elements[index];
        if (Tcl_IsShared(inner)) {
            /* Changed in place only when this list is its one owner. */
            inner = Sv_DuplicateObj(inner);
            Tcl_IncrRefCount(inner);
            Tcl_ListObjReplace(NULL, list, index, 1, 1, &inner);
            Tcl_DecrRefCount(inner);
        }
        list = inner;
    }
    for (int level = nindex - 1; level >= 0; level--) {
        Tcl_InvalidateStringRep(path[level]);
    }
    Tcl_SetObjResult(interp, Sv_DuplicateObj(c->value));
    return held.Put(SV_VALUE_CHANGED);
}

/*
 * The list commands: name, look-up flags, words after the element (fewest,
 * most or -1), usage, body. Each body runs with the element's bucket locked.
 */
const SvElementCommand svListCommands[] = {
    {"lpop", 0, 0, 1, false, "?index?", SvLpopBody},
    {"lpush", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 1, -1, false, "element ?index?", SvLpushBody},
    {"lappend", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 1, -1, false, "value ?value ...?",
            SvLappendBody},
    {"lreplace", 0, 2, -1, false, "first last ?element ...?", SvLreplaceBody},
    {"linsert", SV_CREATE_ARRAY | SV_CREATE_ELEMENT, 2, -1, false,
            "index element ?element ...?", SvLinsertBody},
    {"llength", 0, 0, -1, false, "", SvLlengthBody},
    {"lindex", 0, 1, 1, false, "index", SvLindexBody},
    {"lrange", 0, 2, 2, false, "first last", SvLrangeBody},
    {"lsearch", 0, 1, 2, false, "?mode? pattern", SvLsearchBody},
    {"lset", 0, 2, -1, false, "index ?index...? value", SvLsetBody},
};

} // namespace

/*
 * Registers, once per process, the list duplicator and the list commands.
 * Locks: listOnce's mutex, then svMutex inside the registrations.
 */
void Sv_RegisterListCommands()
{
    LanyxRunOnce(&listOnce, [] {
        Tcl_Obj *empty = Tcl_NewObj();
        Tcl_Obj *list = Tcl_NewListObj(1, &empty);
        Tcl_IncrRefCount(list);
        Sv_RegisterObjType(list->typePtr, DupListObjShared);
        Tcl_DecrRefCount(list);
        for (const SvElementCommand &row : svListCommands) {
            Sv_RegisterElementCommand(&row);
        }
    });
}
