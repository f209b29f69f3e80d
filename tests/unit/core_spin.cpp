/*
 * core_spin.cpp --
 *
 *	The spin-then-park helper: a spin ends as soon as its hint is seen, a
 *	hint that never comes ends the spin with the window, a waiter that keeps
 *	missing stops spinning, and one quick wait without a spin turns the
 *	spin on again (a long one does not). The cases that spin need a process that may use more
 *	than one CPU; on one CPU they check that nothing spins at all. Hints
 *	from other threads are what every synchronous send of the package's
 *	own tests waits for.
 */

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "spin.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(CoreSpin, SeenHintEndsTheSpinAtOnce)
{
    LanyxSpinGate gate = {};
    LanyxSpinBegin(&gate);
    if (!LanyxSpinAllowed()) {
        EXPECT_FALSE(LanyxSpinEnabled(&gate));
        EXPECT_FALSE(LanyxSpin(&gate, [] { return true; }));
        return;
    }
    EXPECT_TRUE(LanyxSpinEnabled(&gate));
    int looks = 0;
    EXPECT_TRUE(LanyxSpin(&gate, [&looks] { return ++looks == 3; }));
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(gate.misses, 0);
    /* The spin has told the gate: ending the wait changes nothing more. */
    gate.misses = 1;
    LanyxSpinEnd(&gate);
    EXPECT_EQ(gate.misses, 1);
}

TEST(CoreSpin, MissesStopTheSpinAndAQuickWaitRestartsIt)
{
    if (!LanyxSpinAllowed()) {
        GTEST_SKIP() << "one CPU: nothing spins";
    }
    LanyxSpinGate gate = {};
    for (int i = 0; i < LANYX_SPIN_MISSES; i++) {
        /* The window counts from LanyxSpinBegin: take the time before it. */
        Clock::time_point start = Clock::now();
        LanyxSpinBegin(&gate);
        ASSERT_TRUE(LanyxSpinEnabled(&gate));
        EXPECT_FALSE(LanyxSpin(&gate, [] { return false; }));
        /* It ends with the window, not before. */
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(LANYX_SPIN_WINDOW_US));
        LanyxSpinEnd(&gate);
    }
    EXPECT_EQ(gate.misses, LANYX_SPIN_MISSES);

    /* Closed: the waiter sleeps at once, and this wait is quick. */
    LanyxSpinBegin(&gate);
    EXPECT_FALSE(LanyxSpinEnabled(&gate));
    EXPECT_FALSE(LanyxSpin(&gate, [] { return true; }));
    LanyxSpinEnd(&gate);
    EXPECT_EQ(gate.misses, 0);

    /* A long blocking wait while closed keeps it closed. */
    gate.misses = LANYX_SPIN_MISSES;
    LanyxSpinBegin(&gate);
    /* Until the time has passed: MinGW-w64's sleep_for rounds down to whole milliseconds. */
    Clock::time_point until = Clock::now() + std::chrono::microseconds(4 * LANYX_SPIN_WINDOW_US);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(LANYX_SPIN_WINDOW_US));
    }
    LanyxSpinEnd(&gate);
    EXPECT_EQ(gate.misses, LANYX_SPIN_MISSES);
}

} // namespace
