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
 *	allocated (Tcl_Merge's text): those stay Tcl_Alloc/Tcl_Free.
 */

#ifndef LANYX_ALLOC_H
#define LANYX_ALLOC_H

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

#endif /* LANYX_ALLOC_H */
