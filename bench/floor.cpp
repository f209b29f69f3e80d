/*
 * floor.cpp --
 *
 *	The machine's floor for a synchronous round trip between two threads: a
 *	mutex and two condition variables passing a turn back and forth, as
 *	lanyx::send does at its core, without any Tcl. Prints one line per
 *	repetition: the mean round trip in microseconds.
 *
 *	Usage: lanyx-floor ?roundTrips? ?repetitions?
 */

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

struct PingPong {
    std::mutex mutex;
    std::condition_variable toPeer;
    std::condition_variable toCaller;
    long request = 0;       /* number of the last request */
    long answer = 0;        /* number of the last answer */
    bool stop = false;
};

void PeerLoop(PingPong *pp)
{
    std::unique_lock<std::mutex> lock(pp->mutex);
    for (;;) {
        pp->toPeer.wait(lock, [pp] { return pp->stop || pp->request != pp->answer; });
        if (pp->stop) {
            return;
        }
        pp->answer = pp->request;
        pp->toCaller.notify_one();
    }
}

double MeasureRoundTrips(PingPong *pp, long count)
{
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        std::unique_lock<std::mutex> lock(pp->mutex);
        long want = ++pp->request;
        pp->toPeer.notify_one();
        pp->toCaller.wait(lock, [pp, want] { return pp->answer == want; });
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 20000;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count <= 0 || reps <= 0) {
        std::fprintf(stderr, "usage: %s ?roundTrips? ?repetitions?\n", argv[0]);
        return 2;
    }
    PingPong pp;
    std::thread peer(PeerLoop, &pp);
    MeasureRoundTrips(&pp, count / 10 + 1);     /* warm-up */
    for (int r = 0; r < reps; r++) {
        std::printf("%.3f\n", MeasureRoundTrips(&pp, count));
        std::fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> lock(pp.mutex);
        pp.stop = true;
    }
    pp.toPeer.notify_one();
    peer.join();
    return 0;
}
