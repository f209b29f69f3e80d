/*
 * subsystems.h --
 *
 *	The subsystems' initialisers, in the order Lanyx_Init (lanyx.cpp) runs
 *	them. Each registers its commands in the interpreter and does its own
 *	process-wide set-up once; each returns TCL_OK, or TCL_ERROR with the
 *	reason in the interpreter (none after a failed command registration).
 */

#ifndef LANYX_SUBSYSTEMS_H
#define LANYX_SUBSYSTEMS_H

#include <tcl.h>

int Thread_Init(Tcl_Interp *interp);   /* core/init.cpp: the lanyx:: thread commands */
int Sv_Init(Tcl_Interp *interp);       /* shared/framework.cpp: tsv:: and the keyed lists */
int Sp_Init(Tcl_Interp *interp);       /* sync/registry.cpp: mutexes, conditions, lanyx::eval */
int Tpool_Init(Tcl_Interp *interp);    /* pool/commands.cpp: tpool:: */

#endif /* LANYX_SUBSYSTEMS_H */
