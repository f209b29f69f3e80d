/*
 * copy.cpp --
 *
 *	Copies Tcl values so that another thread can own the copy: the copy
 *	shares no object and no reference count with its source. Values of
 *	Tcl's plain types keep their type; types whose value holds other objects
 *	are copied by a registered duplicator; any other type travels as its
 *	string.
 */

#include <cstring>

#include "shared/sv.h"

namespace {

struct TypeDuplicator {
    const Tcl_ObjType *objType;
    SvDuplicateProc *duplicate;
    TypeDuplicator *link;
};

/* Newest first. Grows only under svMutex during the once-only set-up; read
 * without a lock. */
TypeDuplicator *regType = NULL;

/* Tcl's plain types, whose own dupIntRepProc shares nothing. */
const Tcl_ObjType *booleanObjTypePtr = NULL;
const Tcl_ObjType *byteArrayObjTypePtr = NULL;
const Tcl_ObjType *doubleObjTypePtr = NULL;
const Tcl_ObjType *intObjTypePtr = NULL;
const Tcl_ObjType *stringObjTypePtr = NULL;

bool SvIsPlainType(const Tcl_ObjType *type)
{
    return type == booleanObjTypePtr || type == byteArrayObjTypePtr
            || type == doubleObjTypePtr || type == intObjTypePtr
            || type == stringObjTypePtr;
}

SvDuplicateProc *SvFindDuplicator(const Tcl_ObjType *type)
{
    for (TypeDuplicator *t = regType; t != NULL; t = t->link) {
        if (t->objType == type) {
            return t->duplicate;
        }
    }
    return NULL;
}

} // namespace

char *Sv_tclEmptyStringRep = NULL;

/*
 * Returns a new object with reference count 0 holding the value of source and
 * sharing nothing with it. Reads source and may generate its string
 * representation; changes nothing else in it.
 * Locks: none. The caller makes sure nobody else touches source (it belongs
 * to the calling thread, or it is a store value under its bucket lock).
 */
Tcl_Obj *Sv_DuplicateObj(Tcl_Obj *source)
{
    Tcl_Obj *copy = Tcl_NewObj();
    const Tcl_ObjType *type = source->typePtr;

    if (type != NULL) {
        if (type->dupIntRepProc == NULL) {
            /* The whole value lies in the internal representation. */
            copy->internalRep = source->internalRep;
            copy->typePtr = type;
            Tcl_InvalidateStringRep(copy);
        } else if (SvIsPlainType(type)) {
            type->dupIntRepProc(source, copy);
            Tcl_InvalidateStringRep(copy);
        } else if (SvDuplicateProc *duplicate = SvFindDuplicator(type)) {
            duplicate(source, copy);
            if (copy->typePtr != NULL) {
                Tcl_InvalidateStringRep(copy);
            } else if (source->bytes == NULL) {
                /* A copy left without a type could not make its string: send the text. */
                Tcl_GetString(source);
            }
        } else if (source->bytes == NULL) {
            /* Unknown type: only the string travels. */
            Tcl_GetString(source);
        }
    }

    if (source->bytes == NULL || source->bytes == Sv_tclEmptyStringRep) {
        return copy;
    }
    Tcl_Size length = source->length;
    char *bytes = LanyxTclAlloc(length + 1);
    if (length > 0) {
        memcpy(bytes, source->bytes, length);
    }
    bytes[length] = '\0';
    copy->bytes = bytes;
    copy->length = length;
    return copy;
}

/*
 * Registers duplicator for type at the head of regType; a newer registration
 * of the same type wins. The record is complete before it is linked in.
 * Locks: takes svMutex.
 */
void Sv_RegisterObjType(const Tcl_ObjType *type, SvDuplicateProc *duplicator)
{
    TypeDuplicator *t = (TypeDuplicator *)Tcl_Alloc(sizeof(TypeDuplicator));
    t->objType = type;
    t->duplicate = duplicator;
    TclMutexGuard lock(&svMutex);
    t->link = regType;
    regType = t;
}

/*
 * Learns the type pointers of Tcl's boolean, byte-array, double, integer and
 * string types from objects made for the purpose. Every call stores the same
 * values.
 */
void SvCaptureObjTypes()
{
    /* Takes the type of a fresh object and releases the object. */
    auto typeOf = [](Tcl_Obj *obj) {
        Tcl_IncrRefCount(obj);
        const Tcl_ObjType *type = obj->typePtr;
        Tcl_DecrRefCount(obj);
        return type;
    };

    static const Tcl_UniChar no[] = {'n', 'o', 0};
    Tcl_Obj *obj = Tcl_NewUnicodeObj(no, -1);
    Tcl_IncrRefCount(obj);
    stringObjTypePtr = obj->typePtr;
    int ignored;
    Tcl_GetBooleanFromObj(NULL, obj, &ignored);
    booleanObjTypePtr = obj->typePtr;
    Tcl_DecrRefCount(obj);

    static const unsigned char twoBytes[] = {0, 1};
    byteArrayObjTypePtr = typeOf(Tcl_NewByteArrayObj(twoBytes, 2));
    doubleObjTypePtr = typeOf(Tcl_NewDoubleObj(0.0));
    intObjTypePtr = typeOf(Tcl_NewIntObj(0));
}

/* Frees every duplicator registration. Caller holds svMutex. */
void SvFreeObjTypes()
{
    while (regType != NULL) {
        TypeDuplicator *t = regType;
        regType = t->link;
        Tcl_Free((char *)t);
    }
}
