/*
 * spin.cpp --
 *
 *	Whether this process may spin at all (see spin.h): not when it may run
 *	on one CPU only. Learnt once per process, from the CPUs the first
 *	thread to ask may use (a process restricted with taskset or cpusets
 *	restricts all of its threads alike).
 */

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "spin.h"

namespace {

enum : int { SPIN_UNKNOWN = 0, SPIN_ON = 1, SPIN_OFF = 2 };

/* Written once (racing first callers all find the same answer). */
int spinState = SPIN_UNKNOWN;

int LanyxCountCpus()
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return CPU_COUNT(&set);
    }
#endif
    return (int)std::thread::hardware_concurrency();
}

} // namespace

bool LanyxSpinAllowed()
{
    int state = __atomic_load_n(&spinState, __ATOMIC_RELAXED);
    if (state == SPIN_UNKNOWN) {
        state = LanyxCountCpus() > 1 ? SPIN_ON : SPIN_OFF;
        __atomic_store_n(&spinState, state, __ATOMIC_RELAXED);
    }
    return state == SPIN_ON;
}
