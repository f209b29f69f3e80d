/*
 * copy.cpp --
 *
 *	Copies Tcl values so that another thread can own the copy: the copy
 *	shares no object and no reference count with its source. Values of
 *	Tcl's plain types keep their type; types whose value holds other objects
 *	are copied by a registered duplicator; any other type travels as its
 *	string.
 */

#include <climits>
#include <cstring>

#include "shared/sv.h"

namespace {

/* Tcl_Alloc'ed by Sv_RegisterObjType; kept for the process. */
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

/*
 * Fills copy, a new object with no type and the empty string, with the value
 * of source (see Sv_DuplicateObj).
 */
void SvCopyInto(Tcl_Obj *source, Tcl_Obj *copy)
{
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
        return;
    }
    copy->bytes = LanyxStrDup(source->bytes, source->length);
    copy->length = source->length;
}

/*
 * Copies nested deeper than this (a duplicator calling Sv_DuplicateObj for
 * a value inside a value ...) are not made at once but queued, and the
 * outermost Sv_DuplicateObj makes them before it returns. Values may nest
 * as deep as a script likes (a keyed list with a path of 100000 keys), and
 * copying each level inside the one above would overflow the C stack.
 */
constexpr int svCopyDepth = 200;

/* A queued copy: copy is filled from source; the queue holds a reference to each. */
struct SvPendingCopy {
    Tcl_Obj *source;
    Tcl_Obj *copy;
};

/* Per thread: how deep the copies in progress nest, and the queued ones. */
struct SvCopyState {
    int depth;
    int count;
    int capacity;
    SvPendingCopy *pending;     /* Tcl_Alloc'ed while copies are queued */
};

Tcl_ThreadDataKey copyStateKey;

void SvQueueCopy(SvCopyState *state, Tcl_Obj *source, Tcl_Obj *copy)
{
    if (state->count == state->capacity) {
        constexpr int firstCapacity = 64;   /* then doubled */
        int more = state->capacity == 0 ? firstCapacity : state->capacity;
        if (more > INT_MAX / 2 / (int)sizeof(SvPendingCopy) - state->capacity) {
            Tcl_Panic("too many nested values to copy");
        }
        state->capacity += more;
        state->pending = (SvPendingCopy *)Tcl_Realloc((char *)state->pending,
                state->capacity * sizeof(SvPendingCopy));
    }
    Tcl_IncrRefCount(source);
    Tcl_IncrRefCount(copy);
    state->pending[state->count++] = SvPendingCopy{source, copy};
}

} // namespace

char *Sv_tclEmptyStringRep = NULL;

/*
 * Returns a new object with reference count 0 holding the value of source and
 * sharing nothing with it. Reads source and may generate its string
 * representation; changes nothing else in it. A value nested deeply inside
 * the source is copied only after the duplicator of the value around it has
 * returned (see svCopyDepth), but always before the outermost call returns.
 * Locks: none. The caller makes sure nobody else touches source (it belongs
 * to the calling thread, or it is a store value under its bucket lock).
 */
Tcl_Obj *Sv_DuplicateObj(Tcl_Obj *source)
{
    Tcl_Obj *copy = Tcl_NewObj();
    const Tcl_ObjType *type = source->typePtr;
    if (type == NULL || type->dupIntRepProc == NULL || SvIsPlainType(type)
            || SvFindDuplicator(type) == NULL) {
        /* A value that holds no other values: no nesting to keep track of. */
        SvCopyInto(source, copy);
        return copy;
    }
    SvCopyState *state = (SvCopyState *)Tcl_GetThreadData(&copyStateKey, sizeof(SvCopyState));
    if (state->depth >= svCopyDepth) {
        SvQueueCopy(state, source, copy);
        return copy;
    }
    state->depth++;
    SvCopyInto(source, copy);
    if (state->depth == 1) {
        /* The outermost copy: make the queued ones, which may queue more. */
        while (state->count > 0) {
            SvPendingCopy next = state->pending[--state->count];
            /*
             * The queue's reference goes first, so that the copy is unshared
             * again while it is filled (Tcl refuses to set a shared list);
             * a copy that only the queue still held is not made at all.
             */
            bool wanted = next.copy->refCount > 1;
            Tcl_DecrRefCount(next.copy);
            if (wanted) {
                SvCopyInto(next.source, next.copy);
            }
            Tcl_DecrRefCount(next.source);
        }
        if (state->pending != NULL) {
            Tcl_Free((char *)state->pending);
            state->pending = NULL;
            state->capacity = 0;
        }
    }
    state->depth--;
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
