/*
 * spin.cpp --
 *
 *	Whether this process may spin at all (see spin.h): not when it may run
 *	on one CPU only. Learnt once per process, from the CPUs the first
 *	thread to ask may use (a process restricted with taskset or cpusets
 *	restricts all of its threads alike).
 */

#include "lanyxPlatform.h"
#include "spin.h"

namespace {

enum : int { SPIN_UNKNOWN = 0, SPIN_ON = 1, SPIN_OFF = 2 };

/* Written once (racing first callers all find the same answer). */
int spinState = SPIN_UNKNOWN;

} // namespace

bool LanyxSpinAllowed()
{
    int state = __atomic_load_n(&spinState, __ATOMIC_RELAXED);
    if (state == SPIN_UNKNOWN) {
        state = LanyxProcessCpuCount() > 1 ? SPIN_ON : SPIN_OFF;
        __atomic_store_n(&spinState, state, __ATOMIC_RELAXED);
    }
    return state == SPIN_ON;
}
