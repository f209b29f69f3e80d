/*
 * channels.cpp --
 *
 *	Moving open channels between threads.
 */

#include "threadInt.h"

TransferOutcome *transferList = NULL;

int TransferEventProc(Tcl_Event *, int)
{
    return 1;
}

void ThreadAnswerTransfersLocked(Tcl_ThreadId, const char *)
{
}
