/*
 * spin.h --
 *
 *	Spin-then-park for the hand-offs between the package's threads. A thread
 *	that is about to sleep for something another thread usually hands over
 *	within microseconds (the reply of a synchronous send, a message for a
 *	thread in its wait loop, a job for a pool worker, the wake-up of a
 *	tpool::wait or tpool::post, a shared-variable bucket lock that another
 *	thread holds) first watches for it for a bounded time, with the CPU's
 *	pause instruction between two looks, and then goes to its ordinary
 *	blocking wait, exactly as it would have without the spin. The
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
 *	spins in a process that may run on one CPU only (its affinity mask,
 *	LanyxProcessCpuCount in lanyxPlatform.h): there the thread it waits
 *	for could not run meanwhile.
 *
 *	The watched value is always a hint written with an atomic store beside
 *	the data it announces (which stays under its lock): after the spin the
 *	waiter takes the lock and tests the real predicate as before.
 */

#ifndef LANYX_SPIN_H
#define LANYX_SPIN_H

#include <chrono>

#include <tcl.h>

#include "lanyxLock.h"

/* How long a waiter watches before it sleeps. */
constexpr int LANYX_SPIN_WINDOW_US = 50;
/* Misses in a row after which a waiter sleeps at once. */
constexpr int LANYX_SPIN_MISSES = 2;

/*
 * The adaptive state of one wait site for one thread, and the wait under
 * way there. Zero-filled is the initial state (spinning allowed). Used by
 * its own thread only. It lives in per-thread records, not on the stack, so
 * that a script ending its thread in the middle of a wait (a job or a
 * message calling lanyx::exit) unwinds nothing of it.
 */
struct LanyxSpinGate {
    int misses;                     /* waits in a row that lasted longer than the window */
    bool judging;                   /* a blocking wait under way, for LanyxSpinEnd to time */
    long long startNs;              /* when the wait under way began (LanyxSpinNowNs) */
};

/* A monotonic clock in nanoseconds (vDSO on Linux: no system call). */
inline long long LanyxSpinNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr long long LANYX_SPIN_WINDOW_NS = 1000LL * LANYX_SPIN_WINDOW_US;

/* May this process spin at all? False when it may use only one CPU. */
bool LanyxSpinAllowed();

/* LanyxCpuPause, the pause inside a spin loop, is in lanyxLock.h. */

inline void LanyxSpinRecord(LanyxSpinGate *gate, bool quick)
{
    if (quick) {
        gate->misses = 0;
    } else if (gate->misses < LANYX_SPIN_MISSES) {
        gate->misses++;
    }
}

/*
 * A wait begins: the waiter has found that it has to wait. Then, if the gate
 * allows, LanyxSpin watches for the hand-off and tells the gate whether it
 * came within the window; otherwise LanyxSpinEnd, once the blocking wait is
 * over, tells it how long that took, so that a hand-off that is quick again
 * turns the spin back on.
 */
inline void LanyxSpinBegin(LanyxSpinGate *gate)
{
    gate->judging = LanyxSpinAllowed();
    if (gate->judging) {
        gate->startNs = LanyxSpinNowNs();
    }
}

/* Would LanyxSpin spin in the wait begun last? */
inline bool LanyxSpinEnabled(const LanyxSpinGate *gate)
{
    return gate->judging && gate->misses < LANYX_SPIN_MISSES;
}

/*
 * Watches ready() until it holds or the window, counted from the begin of
 * the wait, is over. Returns true when ready() held. Takes no lock: ready()
 * must read only atomically written hints.
 */
template <typename Ready> bool LanyxSpin(LanyxSpinGate *gate, Ready ready)
{
    if (!LanyxSpinEnabled(gate)) {
        return false;
    }
    const long long endNs = gate->startNs + LANYX_SPIN_WINDOW_NS;
    bool seen = false;
    for (unsigned i = 1;; i++) {
        if (ready()) {
            seen = true;
            break;
        }
        LanyxCpuPause();
        if ((i & 15) == 0 && LanyxSpinNowNs() >= endNs) {
            seen = ready();
            break;
        }
    }
    gate->judging = false;
    LanyxSpinRecord(gate, seen);
    return seen;
}

/*
 * LanyxSpin for a lock that many threads may want at once: between two
 * looks the waiter pauses for a stretch of time that doubles from look to
 * look, from LANYX_SPIN_BACKOFF_MIN_NS up to LANYX_SPIN_BACKOFF_MAX_NS, each
 * stretch drawn at random between half and one and a half of it so that
 * waiters fall out of step. Waiters that look seldom leave the lock's cache
 * line, and the data the holder works on, with the holder: it runs on at
 * full speed for many turns, where a waiter looking all the time would take
 * the lock at the holder's first let-go and move lock and data to its own
 * CPU on nearly every turn (a few hundred nanoseconds each time, more than
 * the turn itself). Same gate, window and result as LanyxSpin.
 */
constexpr long long LANYX_SPIN_BACKOFF_MIN_NS = 2000;
constexpr long long LANYX_SPIN_BACKOFF_MAX_NS = 8000;

template <typename Ready> bool LanyxSpinBackoff(LanyxSpinGate *gate, unsigned *seed, Ready ready)
{
    if (!LanyxSpinEnabled(gate)) {
        return false;
    }
    const long long endNs = gate->startNs + LANYX_SPIN_WINDOW_NS;
    long long stretchNs = LANYX_SPIN_BACKOFF_MIN_NS;
    bool seen = false;
    for (;;) {
        if (ready()) {
            seen = true;
            break;
        }
        /* xorshift: cheap, and enough to put waiters out of step */
        unsigned x = *seed;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *seed = x;
        long long now = LanyxSpinNowNs();
        if (now >= endNs) {
            seen = ready();
            break;
        }
        const long long lookNs = now + stretchNs / 2 + (long long)(x % (unsigned)stretchNs);
        do {
            LanyxCpuPause();
            LanyxCpuPause();
            LanyxCpuPause();
            LanyxCpuPause();
        } while (LanyxSpinNowNs() < lookNs);
        if (stretchNs < LANYX_SPIN_BACKOFF_MAX_NS) {
            stretchNs *= 2;
        }
    }
    gate->judging = false;
    LanyxSpinRecord(gate, seen);
    return seen;
}

/*
 * LanyxSpin for a caller that holds mutex: lets go of it for the spin and
 * takes it again before returning. Nothing happens (the lock stays held)
 * when the gate does not allow a spin. The caller tests its predicate again
 * under the lock whatever this returns.
 */
template <typename Ready> bool LanyxSpinUnlocked(LanyxSpinGate *gate, LxMutex *mutex,
        Ready ready) LANYX_REQUIRES(mutex)
{
    if (!LanyxSpinEnabled(gate)) {
        return false;
    }
    /* No script runs while spinning: the scope may take the lock back. */
    LxUnlockScope unlocked(mutex);
    return LanyxSpin(gate, ready);
}

/* The wait is over: see LanyxSpinBegin. */
inline void LanyxSpinEnd(LanyxSpinGate *gate)
{
    if (gate->judging) {
        gate->judging = false;
        LanyxSpinRecord(gate, LanyxSpinNowNs() - gate->startNs <= LANYX_SPIN_WINDOW_NS);
    }
}

#endif /* LANYX_SPIN_H */
