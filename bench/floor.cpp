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
 *	And the floor for one contended element: T threads each adding to one
 *	counter found by a hash look-up, under one std::mutex. Prints one line
 *	per repetition: "T additions-per-second" for each T of 1, 2, 4, 8 up
 *	to maxThreads (the benchmark gives it the CPUs the process may use),
 *	measured one right after the other.
 *
 *	Usage: lanyx-floor ?roundTrips? ?repetitions? ?spinMicroseconds?
 *	       lanyx-floor contend ?additionsPerThread? ?repetitions? ?maxThreads?
 */

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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

/* The element, as a store would have it: a value found by its key. */
struct Element {
    std::mutex mutex;
    std::unordered_map<std::string, long> table;
    std::atomic<bool> go{false};
};

/* threads threads add count times each; returns the additions per second of them all. */
double Contend(int threads, long count)
{
    Element e;
    e.table["x"] = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&e, count] {
            const std::string key = "x";
            while (!e.go.load(std::memory_order_acquire)) {
            }
            for (long i = 0; i < count; i++) {
                std::lock_guard<std::mutex> lock(e.mutex);
                e.table.find(key)->second++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Clock::time_point start = Clock::now();
    e.go.store(true, std::memory_order_release);
    for (std::thread &w : workers) {
        w.join();
    }
    std::chrono::duration<double> took = Clock::now() - start;
    return (double)threads * count / took.count();
}

int ContendMain(int argc, char **argv)
{
    long count = argc > 2 ? std::atol(argv[2]) : 1000000;
    int reps = argc > 3 ? std::atoi(argv[3]) : 5;
    int most = argc > 4 ? std::atoi(argv[4]) : 8;
    if (count <= 0 || reps <= 0 || most <= 0) {
        std::fprintf(stderr, "usage: %s contend ?additionsPerThread? ?repetitions? ?maxThreads?\n",
                argv[0]);
        return 2;
    }
    for (int r = 0; r < reps; r++) {
        for (int t = 1; t <= most; t *= 2) {
            std::printf("%d %.6g\n", t, Contend(t, count));
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "contend") {
        return ContendMain(argc, argv);
    }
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
