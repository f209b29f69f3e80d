/*
 * lifetime.cpp --
 *
 *	Thread creation and lifetime: lanyx::create, the wait loop, exit,
 *	preserve/release, join, and the clean-up when a registered thread ends.
 */

#include "threadInt.h"

/*
 * Thread-exit clean-up of every registered thread: unregisters it.
 * clientData is the thread's own script copy, or threadEmptyResult.
 */
void ThreadExitProc(ClientData clientData)
{
    if (clientData != NULL && clientData != (ClientData)threadEmptyResult) {
        Tcl_Free((char *)clientData);
    }
    TclMutexGuard lock(&threadMutex);
    ThreadUnlinkLocked(ThreadOwnRecord());
}
