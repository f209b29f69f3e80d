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
    LanyxSpinGate gate = {0};
    LanyxSpinWait wait(&gate);
    if (!LanyxSpinAllowed()) {
        EXPECT_FALSE(wait.Enabled());
        EXPECT_FALSE(wait.Spin([] { return true; }));
        return;
    }
    EXPECT_TRUE(wait.Enabled());
    int looks = 0;
    EXPECT_TRUE(wait.Spin([&looks] { return ++looks == 3; }));
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(gate.misses, 0);
}

TEST(CoreSpin, MissesStopTheSpinAndAQuickWaitRestartsIt)
{
    if (!LanyxSpinAllowed()) {
        GTEST_SKIP() << "one CPU: nothing spins";
    }
    LanyxSpinGate gate = {0};
    for (int i = 0; i < LANYX_SPIN_MISSES; i++) {
        LanyxSpinWait wait(&gate);
        ASSERT_TRUE(wait.Enabled());
        Clock::time_point start = Clock::now();
        EXPECT_FALSE(wait.Spin([] { return false; }));
        /* Bounded by the window (plus one clock check's worth of pauses). */
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(LANYX_SPIN_WINDOW_US));
    }
    EXPECT_EQ(gate.misses, LANYX_SPIN_MISSES);
    {
        /* Closed: the waiter sleeps at once, and this wait is quick. */
        LanyxSpinWait wait(&gate);
        EXPECT_FALSE(wait.Enabled());
        EXPECT_FALSE(wait.Spin([] { return true; }));
        wait.End();
    }
    EXPECT_EQ(gate.misses, 0);
    {
        /* A long blocking wait while closed keeps it closed. */
        gate.misses = LANYX_SPIN_MISSES;
        LanyxSpinWait wait(&gate);
        std::this_thread::sleep_for(std::chrono::microseconds(4 * LANYX_SPIN_WINDOW_US));
        wait.End();
    }
    EXPECT_EQ(gate.misses, LANYX_SPIN_MISSES);
}

} // namespace
