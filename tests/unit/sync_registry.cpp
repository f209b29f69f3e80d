/*
 * sync_registry.cpp --
 *
 *	The handle registry: bucket choice, the counter, references, and the
 *	removals that must not free an item under a thread that uses it. Also
 *	the commands in interpreters of their own std::threads, so that the
 *	cross-thread cases run without the thread core.
 */

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "unitHelpers.h"

#include "sync/syncInt.h"

namespace {

using namespace std::chrono_literals;
using unit::WaitUntil;
using unit::Settle;

/* Evaluates script in interp; returns its code and result text. */
std::pair<int, std::string> Eval(Tcl_Interp *interp, const std::string &script)
{
    int code = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
    return {code, Tcl_GetStringResult(interp)};
}

/* An interpreter of the calling thread with the four commands. */
struct ThreadInterp {
    ThreadInterp() : interp(Tcl_CreateInterp()) { Sp_Init(interp); }
    ~ThreadInterp() { Tcl_DeleteInterp(interp); }
    ThreadInterp(const ThreadInterp &) = delete;
    ThreadInterp &operator=(const ThreadInterp &) = delete;
    Tcl_Interp *interp;
};

int RefCount(SyncItem *item)
{
    TclMutexGuard lock(&item->bucket->lock);
    return item->refCount;
}

class SyncRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(Sp_Init(unitInterp), TCL_OK); }

    /* A new mutex of kind through the command; returns its handle. */
    static std::string Create(const char *script)
    {
        auto [code, handle] = Eval(unitInterp, script);
        EXPECT_EQ(code, TCL_OK) << handle;
        return handle;
    }

    static MutexItem *Lookup(const std::string &h)
    {
        return reinterpret_cast<MutexItem *>(
                SpGetItem(SP_MUTEX_REGISTRY, h.c_str(), int(h.size())));
    }
};

/* ---- buckets and names -------------------------------------------------- */

TEST_F(SyncRegistry, BucketChoice)
{
    SyncBucket *base = SpGetBucket(SP_MUTEX_REGISTRY, "mid0", 4);
    struct Case {
        const char *text;
        long bucket;
    };
    constexpr Case cases[] = {
        {"mid37", 5}, {"mid5", 5}, {"mid31", 31}, {"mid32", 0}, {"cid64", 0},
        {"midx", 0}, {"mid", 0}, {"m", 0}, {"", 0}, {"12", 12}, {"ab7", 0},
        {"mid 7", 7}, {"mid+9", 9}, {"mid-5", 5}, {"mid-37", 5}, {"mid12abc", 12},
        /* Too long for any integer: read modulo the bucket count. */
        {"mid99999999999999999999", 31}, {"mid4294967301", 5}, {"mid2147483648", 0},
        {"mid-2147483649", 1},
    };
    for (const Case &c : cases) {
        SyncBucket *b = SpGetBucket(SP_MUTEX_REGISTRY, c.text, int(strlen(c.text)));
        ASSERT_NE(b, nullptr) << c.text;
        EXPECT_EQ(b - base, c.bucket) << c.text;
    }
    /* The condition registry has buckets of its own; other selectors none. */
    EXPECT_NE(SpGetBucket(SP_COND_REGISTRY, "cid5", 4), SpGetBucket(SP_MUTEX_REGISTRY, "mid5", 4));
    EXPECT_EQ(SpGetBucket(SP_COND_REGISTRY, "cid37", 5), SpGetBucket(SP_COND_REGISTRY, "cid5", 4));
    EXPECT_EQ(SpGetBucket(0, "mid5", 4), nullptr);
    EXPECT_EQ(SpGetBucket(3, "mid5", 4), nullptr);
    EXPECT_EQ(SpGetItem(3, "mid5", 4), nullptr);
    EXPECT_EQ(SpRemoveItem(3, "mid5", 4), nullptr);
}

TEST_F(SyncRegistry, CounterPastIntMax)
{
    {
        TclMutexGuard lock(&sp::initMutex);
        if (sp::idcounter < unsigned(INT_MAX)) {
            sp::idcounter = INT_MAX;
        }
    }
    std::string a = Create("lanyx::mutex create");
    std::string b = Create("lanyx::cond create");
    std::string c = Create("lanyx::mutex create -recursive");
    EXPECT_EQ(a.rfind("mid", 0), 0u);
    EXPECT_EQ(b.rfind("cid", 0), 0u);
    /* Never negative, never repeated, one after the other. */
    long long na = std::stoll(a.substr(3)), nb = std::stoll(b.substr(3)),
              nc = std::stoll(c.substr(3));
    EXPECT_GE(na, INT_MAX);
    EXPECT_EQ(nb, na + 1);
    EXPECT_EQ(nc, na + 2);
    /* And they work as handles. */
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex lock " + c).first, TCL_OK);
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex unlock " + c).first, TCL_OK);
    for (auto &h : {a, c}) {
        EXPECT_EQ(Eval(unitInterp, "lanyx::mutex destroy " + h).first, TCL_OK);
    }
    EXPECT_EQ(Eval(unitInterp, "lanyx::cond destroy " + b).first, TCL_OK);
}

/* ---- references and removal --------------------------------------------- */

TEST_F(SyncRegistry, ReferencesAndLookups)
{
    std::string h = Create("lanyx::mutex create");
    MutexItem *item = Lookup(h);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->kind, 'm');
    EXPECT_EQ(RefCount(&item->item), 1);
    EXPECT_EQ(Lookup(h), item);
    EXPECT_EQ(RefCount(&item->item), 2);
    SpPutItem(&item->item);
    SpPutItem(&item->item);
    EXPECT_EQ(RefCount(&item->item), 0);
    /* A mutex handle is not a condition handle. */
    EXPECT_EQ(SpGetItem(SP_COND_REGISTRY, h.c_str(), int(h.size())), nullptr);
    EXPECT_EQ(SpRemoveMutex(h.c_str(), int(h.size())), 1) << "never locked";
    EXPECT_EQ(SpRemoveMutex(h.c_str(), int(h.size())), -1);
    EXPECT_EQ(Lookup(h), nullptr);
}

TEST_F(SyncRegistry, RemoveItemWaitsForReferences)
{
    std::string h = Create("lanyx::cond create");
    const char *name = h.c_str();
    int len = int(h.size());
    SyncItem *item = SpGetItem(SP_COND_REGISTRY, name, len);
    ASSERT_NE(item, nullptr);
    std::atomic<SyncItem *> removed{nullptr};
    std::atomic<bool> returned{false};
    std::thread remover([&] {
        removed = SpRemoveItem(SP_COND_REGISTRY, name, len);
        returned = true;
    });
    /* Out of the table at once ... */
    EXPECT_TRUE(WaitUntil([&] {
        SyncItem *found = SpGetItem(SP_COND_REGISTRY, name, len);
        if (found != nullptr) {
            SpPutItem(found);
        }
        return found == nullptr;
    }));
    /* ... but not handed out while the reference is held. */
    Settle();
    EXPECT_FALSE(returned);
    SpPutItem(item);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    remover.join();
    EXPECT_EQ(removed.load(), item);
    EXPECT_EQ(item->refCount, 0);
    LanyxFree(reinterpret_cast<char *>(item));
}

TEST_F(SyncRegistry, RemoveMutexRefusesLockedAndBusy)
{
    std::string h = Create("lanyx::mutex create");
    int len = int(h.size());
    MutexItem *item = Lookup(h);
    ASSERT_NE(item, nullptr);
    SpMutexLock(item);
    SpPutItem(&item->item);
    EXPECT_EQ(SpRemoveMutex(h.c_str(), len), 0);
    /* Still registered, still locked. */
    ASSERT_EQ(Lookup(h), item);
    EXPECT_EQ(SpAnyMutexIsLocked(SpMutexItemRecord(item), 0), 1);
    SpMutexUnlock(item);
    /* Unlocked but busy (an evaluation or a condition wait uses it). */
    SpItemCount(&item->item, &item->busy, 1);
    EXPECT_EQ(SpRemoveMutex(h.c_str(), len), 0);
    SpItemCount(&item->item, &item->busy, -1);
    SpPutItem(&item->item);
    EXPECT_EQ(SpRemoveMutex(h.c_str(), len), 1);
}

TEST_F(SyncRegistry, RemoveMutexRacingWithALocker)
{
    /*
     * A thread has looked the mutex up and is about to lock it when another
     * destroys it. The destroy must not finalise the mutex under it: it
     * waits, and then finds the mutex locked and in use.
     */
    for (const char *script : {"lanyx::mutex create", "lanyx::mutex create -recursive"}) {
        std::string h = Create(script);
        int len = int(h.size());
        MutexItem *item = Lookup(h);
        ASSERT_NE(item, nullptr);
        std::atomic<int> result{-2};
        std::thread destroyer([&] { result = SpRemoveMutex(h.c_str(), len); });
        Settle();
        EXPECT_EQ(result, -2) << "destroy did not wait for the reference";
        EXPECT_EQ(SpMutexLock(item), 1);
        SpPutItem(&item->item);
        EXPECT_TRUE(WaitUntil([&] { return result != -2; }));
        destroyer.join();
        EXPECT_EQ(result, 0) << script;
        ASSERT_EQ(Lookup(h), item);
        EXPECT_EQ(SpMutexUnlock(item), 1);
        SpPutItem(&item->item);
        EXPECT_EQ(SpRemoveMutex(h.c_str(), len), 1);
    }
}

TEST_F(SyncRegistry, RemoveMutexAfterAShortUse)
{
    /* A reference given back without locking lets the waiting destroy finish. */
    std::string h = Create("lanyx::rwmutex create");
    int len = int(h.size());
    MutexItem *item = Lookup(h);
    ASSERT_NE(item, nullptr);
    std::atomic<int> result{-2};
    std::thread destroyer([&] { result = SpRemoveMutex(h.c_str(), len); });
    Settle();
    EXPECT_EQ(result, -2);
    SpPutItem(&item->item);
    EXPECT_TRUE(WaitUntil([&] { return result != -2; }));
    destroyer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Lookup(h), nullptr);
}

TEST_F(SyncRegistry, SpMutexLockOnReadWriteItemDoesNothing)
{
    std::string h = Create("lanyx::rwmutex create");
    MutexItem *item = Lookup(h);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(SpMutexLock(item), 0);
    EXPECT_EQ(SpMutexUnlock(item), 0);
    EXPECT_EQ(item->primitive.readWrite, nullptr);
    SpPutItem(&item->item);
    EXPECT_EQ(SpRemoveMutex(h.c_str(), int(h.size())), 1);
}

/* ---- commands in interpreters of other threads ------------------------- */

TEST_F(SyncRegistry, CommandsInEveryInterpOneRegistry)
{
    std::string h = Create("lanyx::mutex create");
    constexpr int threads = 4;
    std::pair<int, std::string> results[threads];
    int commands[threads] = {};
    std::thread pool[threads];
    for (int i = 0; i < threads; i++) {
        pool[i] = std::thread([&, i] {
            ThreadInterp ti;
            for (const char *cmd : {"lanyx::mutex", "lanyx::rwmutex", "lanyx::cond", "lanyx::eval"}) {
                Tcl_CmdInfo info;
                commands[i] += Tcl_GetCommandInfo(ti.interp, cmd, &info);
            }
            /* The handle made in the main interpreter works here. */
            results[i] = Eval(ti.interp, "lanyx::eval -lock " + h + " {set x ok}");
        });
    }
    for (auto &t : pool) {
        t.join();
    }
    for (int i = 0; i < threads; i++) {
        EXPECT_EQ(commands[i], 4);
        EXPECT_EQ(results[i], std::make_pair(TCL_OK, std::string("ok")));
    }
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex destroy " + h).first, TCL_OK);
}

TEST_F(SyncRegistry, CondWaitAndNotifyAcrossThreads)
{
    std::string c = Create("lanyx::cond create");
    std::string m = Create("lanyx::mutex create");
    std::atomic<bool> waiting{false}, done{false};
    std::pair<int, std::string> waitResult;
    long long waitedMs = -1;
    std::thread waiter([&] {
        ThreadInterp ti;
        Eval(ti.interp, "lanyx::mutex lock " + m);
        waiting = true;
        /*
         * Bounded, so that a lost notify fails the case instead of hanging.
         * Timed here: an interpreter without Tcl_Init has no clock command
         * on Tcl 9, and a failing script would keep the mutex locked.
         */
        auto start = std::chrono::steady_clock::now();
        waitResult = Eval(ti.interp, "lanyx::cond wait " + c + " " + m + " 5000");
        waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
        Eval(ti.interp, "lanyx::mutex unlock " + m);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
    /* This lock is granted only once the wait has let the mutex go. */
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex lock " + m).first, TCL_OK);
    auto destroy = Eval(unitInterp, "lanyx::cond destroy " + c);
    EXPECT_EQ(destroy, std::make_pair(TCL_ERROR, std::string("condition variable is in use")));
    EXPECT_EQ(Eval(unitInterp, "lanyx::cond notify " + c).first, TCL_OK);
    Settle();
    EXPECT_FALSE(done) << "the wait returned before it could take the mutex back";
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex unlock " + m).first, TCL_OK);
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(waitResult.first, TCL_OK) << waitResult.second;
    EXPECT_LT(waitedMs, 5000) << "woken by the time limit, not the notify";
    EXPECT_EQ(Eval(unitInterp, "lanyx::cond destroy " + c).first, TCL_OK);
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex destroy " + m).first, TCL_OK);
}

TEST_F(SyncRegistry, NotifyRightAfterTheReleaseIsNeverLost)
{
    /*
     * The notifier takes the mutex as soon as the wait lets it go and
     * notifies at once. Letting the mutex go and starting to sleep must be
     * one step for it, or the notify falls between them and the wait runs
     * to its time limit.
     */
    std::string c = Create("lanyx::cond create");
    std::string m = Create("lanyx::mutex create");
    constexpr int rounds = 200;
    std::atomic<int> locked{-1}, finished{-1};
    std::atomic<bool> stop{false};
    int lost = 0;
    std::thread waiter([&] {
        ThreadInterp ti;
        for (int i = 0; i < rounds && !stop; i++) {
            Eval(ti.interp, "lanyx::mutex lock " + m);
            locked = i;
            auto start = std::chrono::steady_clock::now();
            auto r = Eval(ti.interp, "lanyx::cond wait " + c + " " + m + " 3000");
            auto waited = std::chrono::steady_clock::now() - start;
            Eval(ti.interp, "lanyx::mutex unlock " + m);
            if (r.first != TCL_OK || waited > std::chrono::milliseconds(1500)) {
                lost++;
                stop = true;
            }
            finished = i;
        }
        stop = true;
    });
    std::thread notifier([&] {
        ThreadInterp ti;
        for (int i = 0; i < rounds && !stop; i++) {
            if (!WaitUntil([&] { return locked == i || stop; })) {
                break;
            }
            Eval(ti.interp, "lanyx::mutex lock " + m + "; lanyx::cond notify " + c +
                    "; lanyx::mutex unlock " + m);
            if (!WaitUntil([&] { return finished == i || stop; })) {
                break;
            }
        }
    });
    waiter.join();
    notifier.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(finished, rounds - 1);
    EXPECT_EQ(Eval(unitInterp, "lanyx::cond destroy " + c).first, TCL_OK);
    EXPECT_EQ(Eval(unitInterp, "lanyx::mutex destroy " + m).first, TCL_OK);
}

TEST_F(SyncRegistry, CondDestroyRacingWithAWaitThatLookedItUp)
{
    /*
     * A wait has looked the condition up but not yet begun when destroy
     * comes: destroy waits for it, and refuses once the wait is counted,
     * instead of freeing the condition under it.
     */
    std::string c = Create("lanyx::cond create");
    CondItem *cond = reinterpret_cast<CondItem *>(
            SpGetItem(SP_COND_REGISTRY, c.c_str(), int(c.size())));
    ASSERT_NE(cond, nullptr);
    std::pair<int, std::string> result{-1, ""};
    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        ThreadInterp ti;
        result = Eval(ti.interp, "lanyx::cond destroy " + c);
        returned = true;
    });
    Settle();
    EXPECT_FALSE(returned);
    SpItemCount(&cond->item, &cond->numWaiters, 1);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    destroyer.join();
    EXPECT_EQ(result, std::make_pair(TCL_ERROR, std::string("condition variable is in use")));
    SpItemCount(&cond->item, &cond->numWaiters, -1);
    SpPutItem(&cond->item);
    EXPECT_EQ(Eval(unitInterp, "lanyx::cond destroy " + c).first, TCL_OK);
}

} // namespace
