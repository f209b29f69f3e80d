/*
 * lanyxCompat.h --
 *
 *	The few names that differ between the C interfaces of Tcl 8.6 and
 *	Tcl 9.0, so that one source builds against either tcl.h. A library is
 *	built for one of them: the 9.0 stubs table is not the 8.6 one, so a
 *	9.0 build never runs in an 8.x core and an 8.6 build never in 9.0.
 *	What differs at run time between 8.6 and 9.0 is chosen with
 *	threadTclVersion, not here.
 *
 *	- Tcl_Size: lengths, counts and list indices (int on 8.6, ptrdiff_t on
 *	  9.0). Tcl 8.6.13's header does not have the name yet.
 *	- Tcl_Alloc and Tcl_Realloc return void * on 9.0 (char * on 8.6):
 *	  LanyxTclAlloc and LanyxTclRealloc give char * on both.
 *	- Tcl_ObjType has more members on 9.0; TCL_OBJTYPE_V0 fills them.
 */

#ifndef LANYX_COMPAT_H
#define LANYX_COMPAT_H

#include <climits>
#include <cstddef>

#include <tcl.h>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#define TCL_SIZE_MODIFIER ""
#endif

#ifndef TCL_OBJTYPE_V0
#define TCL_OBJTYPE_V0 /* 8.6: the record ends with the set-from-any procedure */
#endif

/* Tcl's allocator, as char *: the same memory Tcl_Free takes back. */
inline char *LanyxTclAlloc(size_t size)
{
    return static_cast<char *>(Tcl_Alloc(size));
}

inline char *LanyxTclRealloc(char *mem, size_t size)
{
    return static_cast<char *>(Tcl_Realloc(mem, size));
}

#endif /* LANYX_COMPAT_H */
