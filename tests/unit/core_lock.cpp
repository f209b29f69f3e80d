/*
 * core_lock.cpp --
 *
 *	The once-only steps that many threads may reach together: the first
 *	lock of a zero-filled LxMutex, which makes its Tcl_Mutex once and orders
 *	that before every other thread's lock (ThreadSanitizer, against a Tcl
 *	built with it, sees Tcl's own unlocked test otherwise), and the binding
 *	of a library's stubs table, which only the first load does and every
 *	later one checks.
 */

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unitHelpers.h"

#include "lanyxStubs.h"

namespace {

constexpr int THREADS = 8;

/* Runs body in THREADS threads that start it together. */
template <typename Body>
void RunTogether(Body body)
{
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++) {
        threads.emplace_back([&arrived, &body] {
            arrived++;
            while (arrived.load() < THREADS) {
                LanyxCpuPause();
            }
            body();
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
}

TEST(CoreLock, FirstLocksFromManyThreadsMakeOneMutex)
{
    for (int round = 0; round < 20; round++) {
        LxMutex mutex = {};
        int count = 0;
        RunTogether([&] {
            for (int k = 0; k < 100; k++) {
                TclMutexGuard lock(&mutex);
                count++;
            }
        });
        TclMutexGuard lock(&mutex);
        EXPECT_EQ(count, THREADS * 100);
        EXPECT_TRUE(mutex.Created());
        lock.Release();
        mutex.Finalize();
        EXPECT_FALSE(mutex.Created());
    }
}

TEST(CoreLock, AFinalizedMutexIsMadeAgainByItsNextLock)
{
    LxMutex mutex = {};
    mutex.Create();
    EXPECT_TRUE(mutex.Created());
    mutex.Finalize();
    EXPECT_FALSE(mutex.Created());
    {
        TclMutexGuard lock(&mutex);
        EXPECT_TRUE(mutex.Created());
    }
    mutex.Finalize();
}

/* The stubs are bound by main(): the bind steps here only count. */
TEST(CoreStubs, OnlyTheFirstOfManyConcurrentLoadsBinds)
{
    LanyxStubsBinding binding = {};
    std::atomic<int> binds{0}, firstLoads{0}, bound{0};
    RunTogether([&] {
        Tcl_Interp *interp = Tcl_CreateInterp();
        auto bind = [&] {
            binds++;
            /* Long enough for the others to come and wait. */
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return true;
        };
        auto firstLoad = [&] {
            firstLoads++;
            return true;
        };
        if (LanyxBindStubs(interp, &binding, "8.6-", bind, firstLoad)) {
            bound++;
        }
        Tcl_DeleteInterp(interp);
        Tcl_FinalizeThread();
    });
    EXPECT_EQ(binds.load(), 1);
    EXPECT_EQ(firstLoads.load(), 1);
    EXPECT_EQ(bound.load(), THREADS);
    EXPECT_EQ(binding.state, LANYX_STUBS_BOUND);
}

TEST(CoreStubs, AFailedFirstLoadLeavesTheNextToBind)
{
    LanyxStubsBinding binding = {};
    int binds = 0, firstLoads = 0;
    auto failingBind = [&] { binds++; return false; };
    auto bind = [&] { binds++; return true; };
    auto failingFirstLoad = [&] { firstLoads++; return false; };
    auto firstLoad = [&] { firstLoads++; return true; };

    EXPECT_FALSE(LanyxBindStubs(unitInterp, &binding, "8.6-", failingBind, firstLoad));
    EXPECT_EQ(firstLoads, 0) << "no set-up after a failed bind";
    EXPECT_FALSE(LanyxBindStubs(unitInterp, &binding, "8.6-", bind, failingFirstLoad));
    EXPECT_TRUE(LanyxBindStubs(unitInterp, &binding, "8.6-", bind, firstLoad));
    EXPECT_TRUE(LanyxBindStubs(unitInterp, &binding, "8.6-", bind, firstLoad));
    EXPECT_EQ(binds, 3);
    EXPECT_EQ(firstLoads, 2);
}

TEST(CoreStubs, ALaterLoadChecksItsInterpreter)
{
    LanyxStubsBinding binding = {};
    int binds = 0;
    auto bind = [&] { binds++; return true; };
    auto firstLoad = [] { return true; };
    ASSERT_TRUE(LanyxBindStubs(unitInterp, &binding, "8.6-", bind, firstLoad));
    /* Another interpreter is one of the same core's. */
    Tcl_Interp *other = Tcl_CreateInterp();
    EXPECT_TRUE(LanyxBindStubs(other, &binding, "8.6-", bind, firstLoad));
    Tcl_DeleteInterp(other);
    /* A version that the core does not meet is refused, with Tcl's message. */
    EXPECT_FALSE(LanyxBindStubs(unitInterp, &binding, "99-", bind, firstLoad));
    EXPECT_NE(std::string(Tcl_GetStringResult(unitInterp)).find("version conflict"),
            std::string::npos) << Tcl_GetStringResult(unitInterp);
    Tcl_ResetResult(unitInterp);
    EXPECT_EQ(binds, 1);
}

} // namespace
