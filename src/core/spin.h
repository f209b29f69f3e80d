/*
 * spin.h --
 *
 *	Spin-then-park for the hand-offs between the package's threads. A thread
 *	that is about to sleep for something another thread usually hands over
 *	within microseconds (the reply of a synchronous send, a message for a
 *	thread in its wait loop, a job for a pool worker, the wake-up of a
 *	tpool::wait or tpool::post) first watches for it for a bounded time,
 *	with the CPU's pause instruction between two looks, and then goes to its
 *	ordinary blocking wait, exactly as it would have without the spin. The
 *	spin only saves the sleep and the wake-up, which cost the two threads
 *	tens of microseconds on a busy or virtual machine; it never replaces the
 *	wait, so nothing that the wait does (serve events, time out, see a
 *	teardown) is left out.
 *
 *	The spin is adaptive: every wait site keeps a LanyxSpinGate per thread,
 *	and a thread spins at that site only while its recent hand-offs there
 *	came within the window. A waiter whose spins keep missing stops spinning
 *	and sleeps at once, so that an idle thread costs no CPU; one of its
 *	sleeps that ends within the window turns the spin on again. Nothing
 *	spins in a process that may run on one CPU only (sched_getaffinity):
 *	there the thread it waits for could not run meanwhile.
 *
 *	The watched value is always a hint written with an atomic store beside
 *	the data it announces (which stays under its lock): after the spin the
 *	waiter takes the lock and tests the real predicate as before.
 */

#ifndef LANYX_SPIN_H
#define LANYX_SPIN_H

#include <chrono>

#include <tcl.h>

/* How long a waiter watches before it sleeps. */
constexpr int LANYX_SPIN_WINDOW_US = 50;
/* Misses in a row after which a waiter sleeps at once. */
constexpr int LANYX_SPIN_MISSES = 2;

/*
 * The adaptive state of one wait site for one thread. Zero-filled is the
 * initial state (spinning allowed). Used by its own thread only.
 */
struct LanyxSpinGate {
    int misses;                     /* waits in a row that lasted longer than the window */
};

/* May this process spin at all? False when it may use only one CPU. */
bool LanyxSpinAllowed();

/* One pause of the CPU inside a spin loop; nothing on a CPU without one. */
inline void LanyxCpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

/*
 * One wait: made when the waiter finds that it has to wait. Spin watches for
 * the hand-off first, if the gate allows, and tells the gate whether it came
 * within the window. When the gate did not allow a spin, End (called when
 * the wait is over) tells it how long the whole blocking wait took, so that
 * a hand-off that is quick again turns the spin back on.
 *
 * Deliberately without a destructor: a script that ends its thread while
 * one is live (a job or message calling lanyx::exit) unwinds the thread's
 * stack, and a wait that never ends has nothing to tell the gate.
 */
class LanyxSpinWait {
public:
    explicit LanyxSpinWait(LanyxSpinGate *gate) : gate_(gate), decided_(!LanyxSpinAllowed())
    {
        if (!decided_) {
            start_ = std::chrono::steady_clock::now();
        }
    }
    /* The wait is over: see above. */
    void End()
    {
        if (!decided_) {
            decided_ = true;
            Record(std::chrono::steady_clock::now() - start_
                    <= std::chrono::microseconds(LANYX_SPIN_WINDOW_US));
        }
    }
    LanyxSpinWait(const LanyxSpinWait &) = delete;
    LanyxSpinWait &operator=(const LanyxSpinWait &) = delete;

    /* Would Spin spin? */
    bool Enabled() const { return !decided_ && gate_->misses < LANYX_SPIN_MISSES; }

    /*
     * Watches ready() until it holds or the window, counted from the start
     * of the wait, is over. Returns true when ready() held. Takes no lock:
     * ready() must read only atomically written hints.
     */
    template <typename Ready> bool Spin(Ready ready)
    {
        if (!Enabled()) {
            return false;
        }
        const std::chrono::steady_clock::time_point end =
                start_ + std::chrono::microseconds(LANYX_SPIN_WINDOW_US);
        bool seen = false;
        for (unsigned i = 1;; i++) {
            if (ready()) {
                seen = true;
                break;
            }
            LanyxCpuPause();
            if ((i & 15) == 0 && std::chrono::steady_clock::now() >= end) {
                seen = ready();
                break;
            }
        }
        decided_ = true;
        Record(seen);
        return seen;
    }

    /*
     * Spin for a caller that holds mutex: lets go of it for the spin and
     * takes it again before returning. Nothing happens (the lock stays held)
     * when the gate does not allow a spin.
     */
    template <typename Ready> bool SpinUnlocked(Tcl_Mutex *mutex, Ready ready)
    {
        if (!Enabled()) {
            return false;
        }
        Tcl_MutexUnlock(mutex);
        bool seen = Spin(ready);
        Tcl_MutexLock(mutex);
        return seen;
    }

private:
    void Record(bool quick)
    {
        if (quick) {
            gate_->misses = 0;
        } else if (gate_->misses < LANYX_SPIN_MISSES) {
            gate_->misses++;
        }
    }

    LanyxSpinGate *gate_;
    bool decided_;                  /* the gate has been told, or is not to be */
    std::chrono::steady_clock::time_point start_;
};

#endif /* LANYX_SPIN_H */
