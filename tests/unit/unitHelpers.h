/*
 * unitHelpers.h --
 *
 *	Small helpers shared by the unit tests: the interpreter made by main(),
 *	and deadline-bounded waits for tests that drive several threads.
 */

#ifndef LANYX_UNIT_HELPERS_H
#define LANYX_UNIT_HELPERS_H

#include <chrono>
#include <functional>
#include <thread>

#include <tcl.h>

extern Tcl_Interp *unitInterp;

namespace unit {

/* Polls pred until it holds or ms have passed; returns its last answer. */
inline bool WaitUntil(const std::function<bool()> &pred, int ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* Time given to a thread that should stay blocked, to show that it does. */
inline void Settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace unit

#endif /* LANYX_UNIT_HELPERS_H */
