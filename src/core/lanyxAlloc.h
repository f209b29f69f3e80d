/*
 * lanyxAlloc.h --
 *
 *	Allocation of the package's own records: memory that the package both
 *	allocates and frees itself, and that Tcl never frees. Normally Tcl_Alloc.
 *	Sanitizer builds (LANYX_SYSTEM_ALLOC) use malloc/free instead, because
 *	Tcl's threaded allocator keeps freed blocks in per-thread caches and so
 *	hides a use-after-free or a leak from ASan, LSan and valgrind.
 *
 *	Never use these for memory that Tcl frees (queued Tcl_Event records,
 *	string representations, results given with TCL_DYNAMIC) or that Tcl
 *	allocated (Tcl_Merge's text): those stay Tcl_Alloc/Tcl_Free, and so do
 *	the package's strings (LanyxStrDup). Each record keeps to one of the
 *	two: the comment at its declaration says which.
 */

#ifndef LANYX_ALLOC_H
#define LANYX_ALLOC_H

#include <cstddef>
#include <cstring>

#include "lanyxCompat.h"

#ifdef LANYX_SYSTEM_ALLOC
#include <cstdlib>

inline char *LanyxAlloc(size_t size)
{
    void *mem = malloc(size == 0 ? 1 : size);
    if (mem == NULL) {
        Tcl_Panic("unable to alloc %lu bytes", (unsigned long)size);
    }
    return static_cast<char *>(mem);
}

inline char *LanyxRealloc(char *mem, size_t size)
{
    void *grown = realloc(mem, size == 0 ? 1 : size);
    if (grown == NULL) {
        Tcl_Panic("unable to realloc %lu bytes", (unsigned long)size);
    }
    return static_cast<char *>(grown);
}

inline void LanyxFree(char *mem)
{
    free(mem);
}

#else

inline char *LanyxAlloc(size_t size)
{
    return LanyxTclAlloc(size);
}

inline char *LanyxRealloc(char *mem, size_t size)
{
    return LanyxTclRealloc(mem, size);
}

inline void LanyxFree(char *mem)
{
    Tcl_Free(mem);
}

#endif

/*
 * The package's one string copy: a NUL-terminated copy of the first length
 * bytes of text (all of it up to its NUL when length is negative), from
 * Tcl_Alloc, because strings are what Tcl may be handed to free (results,
 * string representations). The owner frees it with Tcl_Free.
 */
inline char *LanyxStrDup(const char *text, ptrdiff_t length = -1)
{
    size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
    char *copy = LanyxTclAlloc(size + 1);
    if (size > 0) {
        memcpy(copy, text, size);
    }
    copy[size] = '\0';
    return copy;
}

#endif /* LANYX_ALLOC_H */
