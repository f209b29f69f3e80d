/*
 * floor.cpp --
 *
 *	The machine's floor for a synchronous round trip between two threads,
 *	without any Tcl, in two forms:
 *	  - blocking: a mutex and two condition variables passing a turn back
 *	    and forth, as lanyx::send does at its core;
 *	  - spin-then-park: the same, but each side first watches the turn for
 *	    a bounded time with the CPU's pause instruction and sleeps on the
 *	    condition only if the turn has not come by then.
 *	Prints one line per repetition: the mean round trip in microseconds of
 *	the blocking form, then of the spin-then-park form, measured one right
 *	after the other.
 *
 *	Usage: lanyx-floor ?roundTrips? ?repetitions? ?spinMicroseconds?
 */

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

struct PingPong {
    std::mutex mutex;
    std::condition_variable toPeer;
    std::condition_variable toCaller;
    /* Written under mutex; read without it only while spinning. */
    std::atomic<long> request{0};   /* number of the last request */
    std::atomic<long> answer{0};    /* number of the last answer */
    bool stop = false;              /* under mutex */
    std::atomic<bool> stopSeen{false};
    long spinUs = 0;                /* 0: the blocking form */
};

/* Watches value until it is no longer old (or stop is set), for at most spinUs. */
void SpinWhile(PingPong *pp, std::atomic<long> &value, long old)
{
    if (pp->spinUs <= 0) {
        return;
    }
    Clock::time_point end = Clock::now() + std::chrono::microseconds(pp->spinUs);
    for (unsigned i = 1;; i++) {
        if (value.load(std::memory_order_acquire) != old
                || pp->stopSeen.load(std::memory_order_relaxed)) {
            return;
        }
        CpuPause();
        if ((i & 15) == 0 && Clock::now() >= end) {
            return;
        }
    }
}

void PeerLoop(PingPong *pp)
{
    long seen = 0;
    for (;;) {
        SpinWhile(pp, pp->request, seen);
        std::unique_lock<std::mutex> lock(pp->mutex);
        pp->toPeer.wait(lock, [pp, seen] { return pp->stop || pp->request.load() != seen; });
        if (pp->stop) {
            return;
        }
        seen = pp->request.load();
        pp->answer.store(seen, std::memory_order_release);
        lock.unlock();
        pp->toCaller.notify_one();
    }
}

double MeasureRoundTrips(PingPong *pp, long count)
{
    Clock::time_point start = Clock::now();
    for (long i = 0; i < count; i++) {
        long want;
        {
            std::lock_guard<std::mutex> lock(pp->mutex);
            want = pp->request.load() + 1;
            pp->request.store(want, std::memory_order_release);
        }
        pp->toPeer.notify_one();
        SpinWhile(pp, pp->answer, want - 1);
        std::unique_lock<std::mutex> lock(pp->mutex);
        pp->toCaller.wait(lock, [pp, want] { return pp->answer.load() == want; });
    }
    std::chrono::duration<double, std::micro> took = Clock::now() - start;
    return took.count() / count;
}

/* Runs count round trips with a fresh peer; returns the mean in microseconds. */
double RunForm(long count, long spinUs)
{
    PingPong pp;
    pp.spinUs = spinUs;
    std::thread peer(PeerLoop, &pp);
    MeasureRoundTrips(&pp, count / 10 + 1);     /* warm-up */
    double us = MeasureRoundTrips(&pp, count);
    {
        std::lock_guard<std::mutex> lock(pp.mutex);
        pp.stop = true;
        pp.stopSeen.store(true);
    }
    pp.toPeer.notify_one();
    peer.join();
    return us;
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 20000;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    long spinUs = argc > 3 ? std::atol(argv[3]) : 50;
    if (count <= 0 || reps <= 0 || spinUs <= 0) {
        std::fprintf(stderr, "usage: %s ?roundTrips? ?repetitions? ?spinMicroseconds?\n", argv[0]);
        return 2;
    }
    for (int r = 0; r < reps; r++) {
        double blocking = RunForm(count, 0);
        double spinning = RunForm(count, spinUs);
        std::printf("%.3f %.3f\n", blocking, spinning);
        std::fflush(stdout);
    }
    return 0;
}
