/*
 * sync_primitives.cpp --
 *
 *	The three mutex kinds, driven from several std::threads. "Still blocked"
 *	is observed by giving the other thread time to get in and checking that
 *	it has not; "got in" is awaited with a deadline, so a fault fails the
 *	case instead of hanging it.
 */

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unitHelpers.h"

#include "sync/syncInt.h"

namespace {

using namespace std::chrono_literals;
using unit::WaitUntil;
using unit::Settle;

/* Reads fields of a record under its guard. */
template <typename Record, typename Field>
Field Peek(Record *rec, Field Record::*field)
{
    // rec is dereferenced to reach the guard, so the handle must already own a record; a mutex
    // that was never locked is still NULL and can't be passed here. The guard is held through the
    // return, so the field is copied before another thread can change it.
    TclMutexGuard lock(&rec->head.guard);
    return rec->*field;
}

// The tests read the result as a signed count: 3 after three recursive locks, 4 with four readers
// inside, and -1 while a writer holds a read-write mutex. The head must come from a handle that
// has been locked at least once.
int HoldCount(SpMutexHead *head)
{
    TclMutexGuard lock(&head->guard);
    return head->holdCount;
}

// Yields thread id 0 once the last hold is gone, which is how the tests check that an unlock also
// cleared the owner. The value is a snapshot and may be stale as soon as the guard is released.
Tcl_ThreadId Holder(SpMutexHead *head)
{
    TclMutexGuard lock(&head->guard);
    return head->holder;
}

/* ---- recursive --------------------------------------------------------- */

TEST(SyncRecursive, OtherThreadGetsInOnlyAfterLastUnlock)
{
    Sp_RecursiveMutex mux = NULL;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Sp_RecursiveMutexLock(&mux), 1);
    }
    EXPECT_EQ(HoldCount(&mux->head), 3);

    // Atomic because this thread polls it while the other one writes it.
    std::atomic<bool> gotIn{false};
    std::thread other([&] {
        Sp_RecursiveMutexLock(&mux);
        gotIn = true;
        Sp_RecursiveMutexUnlock(&mux);
    });
    Settle();
    // EXPECT and not ASSERT while other is running: a fatal failure would return from the test
    // with the thread still joinable, and its destructor would then call std::terminate.
    EXPECT_FALSE(gotIn);
    EXPECT_EQ(Sp_RecursiveMutexUnlock(&mux), 1);
    Settle();
    EXPECT_FALSE(gotIn) << "got in after one of three unlocks";
    EXPECT_EQ(Sp_RecursiveMutexUnlock(&mux), 1);
    Settle();
    EXPECT_FALSE(gotIn) << "got in after two of three unlocks";
    // Three locks less two unlocks leave a count of 1, so the mutex must still report locked. The
    // unlock after this takes the count to 0 and lets the other thread in.
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 1);
    EXPECT_EQ(Sp_RecursiveMutexUnlock(&mux), 1);
    EXPECT_TRUE(WaitUntil([&] { return gotIn.load(); }));
    other.join();
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 0);
    EXPECT_EQ(Sp_RecursiveMutexUnlock(&mux), 0) << "unlock of a free mutex";
    // Comes after the join, so no thread can still be inside the mutex when its record goes away.
    Sp_RecursiveMutexFinalize(&mux);
}

TEST(SyncRecursive, MutualExclusionFromFirstLockRace)
{
    /* Many threads race on the first lock of a fresh handle. */
    for (int round = 0; round < 20; round++) {
        // A new handle each round, because the race to set up the record can happen only once per
        // handle.
        Sp_RecursiveMutex mux = NULL;
        std::atomic<int> ready{0};
        // Deliberately a plain long: the mutex is its only protection. If two threads got in
        // together, both could read the same value and one increment would vanish from the total.
        long counter = 0;
        constexpr int threads = 8, loops = 2000;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&] {
                // Start barrier: each thread announces itself and spins until all 8 have arrived,
                // so that their first lock calls fall as close together as possible.
                ready++;
                while (ready < threads) {
                }
                for (int i = 0; i < loops; i++) {
                    Sp_RecursiveMutexLock(&mux);
                    // The nested lock raises the count to 2, so the increment runs at depth two
                    // and the mutex becomes free only after both unlocks below.
                    Sp_RecursiveMutexLock(&mux);
                    long seen = counter;
                    counter = seen + 1;
                    Sp_RecursiveMutexUnlock(&mux);
                    Sp_RecursiveMutexUnlock(&mux);
                }
            });
        }
        for (auto &t : pool) {
            t.join();
        }
        // Expected total is 8 * 2000 = 16000. ASSERT may leave the test here because every thread
        // has been joined.
        ASSERT_EQ(counter, long(threads) * loops) << "round " << round;
        EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 0);
        Sp_RecursiveMutexFinalize(&mux);
    }
}

TEST(SyncRecursive, AnyThreadMayUnlockOnTheHoldersBehalf)
{
    Sp_RecursiveMutex mux = NULL;
    Sp_RecursiveMutexLock(&mux);
    Sp_RecursiveMutexLock(&mux);
    // -1 is not a result the unlock is expected to give, so it shows up if a call never ran. Plain
    // ints are enough, since the join orders the writes before the reads.
    int results[2] = {-1, -1};
    std::thread([&] {
        results[0] = Sp_RecursiveMutexUnlock(&mux);
        results[1] = Sp_RecursiveMutexUnlock(&mux);
    }).join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 0);
    EXPECT_EQ(Holder(&mux->head), Tcl_ThreadId(0));
    Sp_RecursiveMutexFinalize(&mux);
}

TEST(SyncRecursive, ReleaseHeldOnlyByTheHolder)
{
    Sp_RecursiveMutex mux = NULL;
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    // Asking to release a mutex that was never locked must give 0 and must not create a record,
    // hence the check that the handle is still NULL.
    EXPECT_EQ(SpRecursiveMutexReleaseHeld(&mux, self), 0);
    EXPECT_EQ(mux, nullptr);
    Sp_RecursiveMutexLock(&mux);
    Sp_RecursiveMutexLock(&mux);
    int other = -1;
    // Tcl_GetCurrentThread is called inside the lambda, so it names the new thread, which holds
    // nothing. The call must be refused and leave the count at 2.
    std::thread([&] { other = SpRecursiveMutexReleaseHeld(&mux, Tcl_GetCurrentThread()); })
            .join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(HoldCount(&mux->head), 2);
    // Each successful call gives back one hold, not all of them: the count goes 2, 1, 0, and a
    // further call finds nothing held and returns 0.
    EXPECT_EQ(SpRecursiveMutexReleaseHeld(&mux, self), 1);
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 1);
    EXPECT_EQ(SpRecursiveMutexReleaseHeld(&mux, self), 1);
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&mux), 0);
    EXPECT_EQ(Holder(&mux->head), Tcl_ThreadId(0));
    EXPECT_EQ(SpRecursiveMutexReleaseHeld(&mux, self), 0);
    Sp_RecursiveMutexFinalize(&mux);
}

/* ---- exclusive --------------------------------------------------------- */

TEST(SyncExclusive, SelfLockRefusedAndOneUnlockFrees)
{
    Sp_ExclusiveMutex mux = NULL;
    EXPECT_EQ(Sp_ExclusiveMutexLock(&mux), 1);
    // A second lock by the holder returns 0 at once instead of blocking on itself. The refusal
    // must not be counted, so the hold count stays 1 and a single unlock frees the mutex.
    EXPECT_EQ(Sp_ExclusiveMutexLock(&mux), 0);
    EXPECT_EQ(HoldCount(&mux->head), 1);
    EXPECT_EQ(Holder(&mux->head), Tcl_GetCurrentThread());
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ExclusiveMutexIsLocked(&mux), 0);
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&mux), 0);
    EXPECT_EQ(Sp_ExclusiveMutexLock(&mux), 1) << "lock after a refusal and an unlock";
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&mux), 1);
    Sp_ExclusiveMutexFinalize(&mux);
}

TEST(SyncExclusive, LockBlocksUntilUnlock)
{
    Sp_ExclusiveMutex mux = NULL;
    Sp_ExclusiveMutexLock(&mux);
    std::atomic<bool> gotIn{false};
    std::thread other([&] {
        // This thread ends without unlocking, on purpose, so that the checks after the join see a
        // mutex whose holder no longer exists.
        Sp_ExclusiveMutexLock(&mux);
        gotIn = true;
    });
    Settle();
    EXPECT_FALSE(gotIn);
    Sp_ExclusiveMutexUnlock(&mux);
    EXPECT_TRUE(WaitUntil([&] { return gotIn.load(); }));
    other.join();
    EXPECT_EQ(HoldCount(&mux->head), 1);
    EXPECT_NE(Holder(&mux->head), Tcl_GetCurrentThread());
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&mux), 1) << "unlock for a thread that has ended";
    Sp_ExclusiveMutexFinalize(&mux);
}

TEST(SyncExclusive, CrossThreadUnlockLetsWaiterIn)
{
    Sp_ExclusiveMutex mux = NULL;
    Sp_ExclusiveMutexLock(&mux);
    std::atomic<bool> waiterIn{false};
    std::thread waiter([&] {
        Sp_ExclusiveMutexLock(&mux);
        waiterIn = true;
        Sp_ExclusiveMutexUnlock(&mux);
    });
    Settle();
    EXPECT_FALSE(waiterIn);
    int unlocked = -1;
    std::thread([&] { unlocked = Sp_ExclusiveMutexUnlock(&mux); }).join();
    EXPECT_EQ(unlocked, 1);
    EXPECT_TRUE(WaitUntil([&] { return waiterIn.load(); }));
    waiter.join();
    // Shows that the unlock from another thread cleared this thread as holder. With a stale
    // holder, this call would be refused as a self-lock and return 0.
    EXPECT_EQ(Sp_ExclusiveMutexLock(&mux), 1) << "the former holder locks again";
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&mux), 1);
    Sp_ExclusiveMutexFinalize(&mux);
}

TEST(SyncExclusive, ReleaseHeldOnlyByTheHolder)
{
    Sp_ExclusiveMutex mux = NULL;
    EXPECT_EQ(SpExclusiveMutexReleaseHeld(&mux, Tcl_GetCurrentThread()), 0);
    EXPECT_EQ(mux, nullptr);
    Sp_ExclusiveMutexLock(&mux);
    int other = -1;
    std::thread([&] { other = SpExclusiveMutexReleaseHeld(&mux, Tcl_GetCurrentThread()); })
            .join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(Sp_ExclusiveMutexIsLocked(&mux), 1);
    EXPECT_EQ(SpExclusiveMutexReleaseHeld(&mux, Tcl_GetCurrentThread()), 1);
    EXPECT_EQ(Sp_ExclusiveMutexIsLocked(&mux), 0);
    Sp_ExclusiveMutexFinalize(&mux);
}

/* ---- read-write -------------------------------------------------------- */

TEST(SyncReadWrite, ManyReadersAtOnce)
{
    Sp_ReadWriteMutex mux = NULL;
    constexpr int readers = 4;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < readers; i++) {
        pool.emplace_back([&] {
            Sp_ReadWriteMutexRLock(&mux);
            holding++;
            // Keeps the read lock until the main thread has looked at the mutex. The count can
            // reach 4 only if the readers are let in side by side. The wait is bounded, so the
            // pool can still be joined if a check fails.
            WaitUntil([&] { return release.load(); });
            Sp_ReadWriteMutexUnlock(&mux);
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return holding == readers; }));
    EXPECT_EQ(HoldCount(&mux->head), readers);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 1);
    // Given a thread id, the query asks whether that thread holds the mutex; this one has no read
    // lock, so 0. Given id 0, it asks about any holder, so 1.
    EXPECT_EQ(SpAnyMutexIsLocked(&mux->head, Tcl_GetCurrentThread()), 0);
    EXPECT_EQ(SpAnyMutexIsLocked(&mux->head, 0), 1);
    release = true;
    for (auto &t : pool) {
        t.join();
    }
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 0);
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, WriterExcludesReadersAndWaitsForThem)
{
    Sp_ReadWriteMutex mux = NULL;
    Sp_ReadWriteMutexRLock(&mux);
    std::atomic<bool> writerIn{false}, writerRelease{false};
    std::thread writer([&] {
        Sp_ReadWriteMutexWLock(&mux);
        writerIn = true;
        WaitUntil([&] { return writerRelease.load(); });
        Sp_ReadWriteMutexUnlock(&mux);
    });
    // Waiting for the counter proves the writer has reached the queue. Checking writerIn alone
    // could pass merely because the thread had not started yet.
    EXPECT_TRUE(WaitUntil([&] { return Peek(mux, &SpReadWriteRecord::writersWaiting) == 1; }));
    EXPECT_FALSE(writerIn) << "writer got in beside a reader";
    Sp_ReadWriteMutexUnlock(&mux);
    EXPECT_TRUE(WaitUntil([&] { return writerIn.load(); }));
    // The writer keeps its lock until writerRelease is set, so the -1 that marks a write hold can
    // be read without a race.
    EXPECT_EQ(HoldCount(&mux->head), -1);

    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        Sp_ReadWriteMutexRLock(&mux);
        readerIn = true;
        Sp_ReadWriteMutexUnlock(&mux);
    });
    EXPECT_TRUE(WaitUntil([&] { return Peek(mux, &SpReadWriteRecord::readersWaiting) == 1; }));
    EXPECT_FALSE(readerIn) << "reader got in beside the writer";
    writerRelease = true;
    EXPECT_TRUE(WaitUntil([&] { return readerIn.load(); }));
    writer.join();
    reader.join();
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 0);
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, ReleaseOfWriteLockPrefersWaitingWriter)
{
    Sp_ReadWriteMutex mux = NULL;
    Sp_ReadWriteMutexWLock(&mux);
    std::atomic<bool> readerIn{false}, writerIn{false}, writerRelease{false};
    std::thread reader([&] {
        Sp_ReadWriteMutexRLock(&mux);
        readerIn = true;
        Sp_ReadWriteMutexUnlock(&mux);
    });
    std::thread writer([&] {
        Sp_ReadWriteMutexWLock(&mux);
        writerIn = true;
        WaitUntil([&] { return writerRelease.load(); });
        Sp_ReadWriteMutexUnlock(&mux);
    });
    EXPECT_TRUE(WaitUntil([&] {
        // Both counters are read under one guard so that they describe the same moment; two Peek
        // calls would take two separate snapshots.
        TclMutexGuard lock(&mux->head.guard);
        return mux->readersWaiting == 1 && mux->writersWaiting == 1;
    }));
    Sp_ReadWriteMutexUnlock(&mux);
    EXPECT_TRUE(WaitUntil([&] { return writerIn.load(); }));
    // Not a matter of timing: the writer is still inside, and a reader that went first would have
    // set readerIn before its unlock let the writer in.
    EXPECT_FALSE(readerIn) << "the reader came before the waiting writer";
    writerRelease = true;
    EXPECT_TRUE(WaitUntil([&] { return readerIn.load(); }));
    reader.join();
    writer.join();
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, ReaderGrantedWhileWriterWaits)
{
    Sp_ReadWriteMutex mux = NULL;
    Sp_ReadWriteMutexRLock(&mux);
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        Sp_ReadWriteMutexWLock(&mux);
        writerIn = true;
        Sp_ReadWriteMutexUnlock(&mux);
    });
    // The writer must be queued before the reader starts, or the case would not show that a
    // waiting writer leaves the mutex open to new readers.
    EXPECT_TRUE(WaitUntil([&] { return Peek(mux, &SpReadWriteRecord::writersWaiting) == 1; }));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        Sp_ReadWriteMutexRLock(&mux);
        readerIn = true;
        Sp_ReadWriteMutexUnlock(&mux);
    });
    EXPECT_TRUE(WaitUntil([&] { return readerIn.load(); })) << "new reader kept out";
    reader.join();
    // Certain at this point, because this thread still has its own read lock and a writer can't
    // enter beside it.
    EXPECT_FALSE(writerIn);
    Sp_ReadWriteMutexUnlock(&mux);
    EXPECT_TRUE(WaitUntil([&] { return writerIn.load(); }));
    writer.join();
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, SameThreadLocks)
{
    Sp_ReadWriteMutex mux = NULL;
    /* Two read locks by one thread, two unlocks to free. */
    EXPECT_EQ(Sp_ReadWriteMutexRLock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexRLock(&mux), 1);
    EXPECT_EQ(HoldCount(&mux->head), 2);
    /* A reader asking for the write lock would wait for itself. */
    EXPECT_EQ(Sp_ReadWriteMutexWLock(&mux), 0);
    EXPECT_EQ(HoldCount(&mux->head), 2);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 0);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 0);

    /* The write holder is refused a second write lock and a read lock. */
    EXPECT_EQ(Sp_ReadWriteMutexWLock(&mux), 1);
    // Both requests return 0 instead of blocking, and the count stays at -1, so one unlock is
    // enough to free the mutex.
    EXPECT_EQ(Sp_ReadWriteMutexWLock(&mux), 0);
    EXPECT_EQ(Sp_ReadWriteMutexRLock(&mux), 0);
    EXPECT_EQ(HoldCount(&mux->head), -1);
    EXPECT_EQ(SpAnyMutexIsLocked(&mux->head, Tcl_GetCurrentThread()), 1);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 0);

    /* Once its read locks are gone, the same thread may write. */
    EXPECT_EQ(Sp_ReadWriteMutexRLock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexWLock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, ReadUnlockOnAnotherThreadsBehalf)
{
    Sp_ReadWriteMutex mux = NULL;
    // Handshake: 1 means the reader has its lock, 2 means this thread has released it on the
    // reader's behalf.
    std::atomic<int> step{0};
    int writeResult = -1;
    std::thread reader([&] {
        Sp_ReadWriteMutexRLock(&mux);
        step = 1;
        WaitUntil([&] { return step == 2; });
        /* Its read lock was released for it: the write lock is not refused. */
        writeResult = Sp_ReadWriteMutexWLock(&mux);
        Sp_ReadWriteMutexUnlock(&mux);
    });
    EXPECT_TRUE(WaitUntil([&] { return step == 1; }));
    // This thread holds nothing itself. The unlock must also drop the reader's own record of its
    // hold, or the reader's later write request would be refused as in SameThreadLocks.
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&mux), 1);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&mux), 0);
    step = 2;
    reader.join();
    EXPECT_EQ(writeResult, 1);
    Sp_ReadWriteMutexFinalize(&mux);
}

TEST(SyncReadWrite, ReaderThatSlipsInWakesSleepingReaders)
{
    /*
     * A writer (this thread) holds the mutex; a reader sleeps, and so does a
     * second writer. Releasing the write lock wakes only the writer, and this
     * thread takes a read lock at once, usually before that writer runs. The
     * sleeping reader must then be let in beside it, not left asleep while
     * the mutex admits readers (it would stay asleep until this thread lets
     * go, which here waits for it).
     */
    for (int round = 0; round < 10; round++) {
        Sp_ReadWriteMutex mux = NULL;
        Sp_ReadWriteMutexWLock(&mux);
        std::atomic<bool> sleeperIn{false}, writer2In{false};
        std::thread sleeper([&] {
            Sp_ReadWriteMutexRLock(&mux);
            sleeperIn = true;
            Sp_ReadWriteMutexUnlock(&mux);
        });
        std::thread writer2([&] {
            Sp_ReadWriteMutexWLock(&mux);
            writer2In = true;
            Sp_ReadWriteMutexUnlock(&mux);
        });
        // Both threads must be asleep before the release, otherwise there would be no sleeping
        // reader for the read lock below to wake.
        bool bothWaiting = WaitUntil([&] {
            TclMutexGuard lock(&mux->head.guard);
            return mux->readersWaiting == 1 && mux->writersWaiting == 1;
        });
        EXPECT_TRUE(bothWaiting);
        Sp_ReadWriteMutexUnlock(&mux);
        // If the second writer wins the race instead, this call waits for it to finish. That
        // writer waits for nothing else, so either order completes; repeating the round makes the
        // intended order likely to occur.
        Sp_ReadWriteMutexRLock(&mux);
        // Checked while this thread still has its read lock, so the sleeper can only have come in
        // beside it or before it, not because of the unlock that follows.
        EXPECT_TRUE(WaitUntil([&] { return sleeperIn.load(); })) << "round " << round;
        Sp_ReadWriteMutexUnlock(&mux);
        sleeper.join();
        EXPECT_TRUE(WaitUntil([&] { return writer2In.load(); }));
        writer2.join();
        Sp_ReadWriteMutexFinalize(&mux);
    }
}

/* ---- never-used handles ------------------------------------------------ */

TEST(SyncZeroHandle, UnlockAndIsLockedCreateNothing)
{
    Sp_ExclusiveMutex ex = NULL;
    Sp_RecursiveMutex rec = NULL;
    Sp_ReadWriteMutex rw = NULL;
    EXPECT_EQ(Sp_ExclusiveMutexUnlock(&ex), 0);
    EXPECT_EQ(Sp_RecursiveMutexUnlock(&rec), 0);
    EXPECT_EQ(Sp_ReadWriteMutexUnlock(&rw), 0);
    EXPECT_EQ(Sp_ExclusiveMutexIsLocked(&ex), 0);
    EXPECT_EQ(Sp_RecursiveMutexIsLocked(&rec), 0);
    EXPECT_EQ(Sp_ReadWriteMutexIsLocked(&rw), 0);
    // Accepts a NULL head, which is what a handle without a record amounts to, and reports it as
    // not locked.
    EXPECT_EQ(SpAnyMutexIsLocked(NULL, 0), 0);
    // The handles are checked after all the calls above, so a record created by either the unlock
    // or the query would be noticed.
    EXPECT_EQ(ex, nullptr);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(rw, nullptr);
    /* Finalising a never-used handle does nothing. */
    Sp_ExclusiveMutexFinalize(&ex);
    Sp_RecursiveMutexFinalize(&rec);
    Sp_ReadWriteMutexFinalize(&rw);
}

} // namespace
