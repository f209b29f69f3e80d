/*
 * lanyxLock.h --
 *
 *	The package's lock order, and the mutex type that lets Clang check it.
 *
 *	LOCK ORDER. This is the one place where it is written; every subsystem
 *	header points here. A lock further down the list may be taken while one
 *	above it is held, never the other way round. Locks on the same line are
 *	never held together unless the line says so.
 *
 *	1. Locks that scripts hold while they run other scripts, and so while
 *	   any package command (and any lock below) may be taken:
 *	     - a shared-variable bucket lock (recursive; tsv::lock holds it for
 *	       its script, every tsv:: command for its own duration). Two bucket
 *	       locks are held together only by a script that nests tsv::lock
 *	       or tsv:: commands of arrays in other buckets: that order is the
 *	       script's own business;
 *	     - a lanyx::mutex / lanyx::rwmutex (Sp_ mutexes, src/sync) and
 *	       lanyx::eval's evalMutex, held from lock to unlock.
 *	   None of the locks below is ever held while one of these is waited
 *	   for, nor while a script runs.
 *	2. Subsystem locks, never held together with the lock of another
 *	   subsystem of this line:
 *	     - threadMutex (src/core): the thread registry, replies, channel
 *	       transfers, the error procedure. Tcl's event-queue and notifier
 *	       locks (Tcl_ThreadQueueEvent, Tcl_ThreadAlert) are taken under it.
 *	     - tpoolListMutex -> a pool's poolMutex -> startMutex (src/pool). Tcl's
 *	       event-queue and notifier locks are taken under poolMutex (waiter
 *	       wake-ups).
 *	     - the sync registry: a SyncBucket's lock -> a mutex record's guard;
 *	       a CondItem's condLock -> a mutex record's guard (src/sync).
 *	     - the shared-variable set-up: an initMutex of framework.cpp,
 *	       list_cmds.cpp or keyl_cmds.cpp -> svMutex; bindMutex -> a bucket
 *	       lock (one at a time) -> svMutex; bucketsMutex -> a bucket lock
 *	       (teardown only). svMutex is taken after a bucket lock, never
 *	       before one.
 *	     - lmEnvMutex, then an environment's gateMutex (the lmdb back-end,
 *	       a package of its own; called with a bucket lock held).
 *	3. Leaf locks, under which nothing else is taken: a mutex record's guard
 *	   (src/sync/primitives.cpp), sp::initMutex (handle numbers and record
 *	   creation), svMutex's registrations once taken, startMutex, a bucket
 *	   lock's parkMutex (taken only by a thread waiting for that bucket
 *	   lock or letting go of it, holding no other lock of its own for it),
 *	   and Tcl's own locks (its allocator, its event queues, its notifier).
 *
 *	CHECKING IT. Every Tcl_Mutex of the package is an LxMutex, a
 *	capability for Clang's thread-safety analysis. A field that a mutex
 *	guards is declared LANYX_GUARDED_BY(that mutex), a function that expects
 *	the caller to hold one LANYX_REQUIRES(it); the "make check-tsa" build
 *	(clang++ -Wthread-safety -Werror) then refuses a guarded field touched
 *	without its lock, or a ...Locked function called without it. The macros
 *	are empty for other compilers. A Tcl_HashTable that a lock guards is an
 *	LxHashTable and a condition an LxCondition, declared GUARDED_BY the
 *	mutex they go with: the analysis does not see a field's address being
 *	taken, which is how Tcl's calls reach them, but it sees these types'
 *	calls. The shared-variable bucket locks are one capability,
 *	svBucketLocks (src/shared/sv.h): the analysis checks that the store is
 *	touched only under some bucket lock, and that no function holds two.
 *	The Sp_ mutexes are held by scripts, from one command to another, and
 *	are not annotated.
 */

#ifndef LANYX_LOCK_H
#define LANYX_LOCK_H

#include <tcl.h>

#if defined(__clang__)
#define LANYX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LANYX_THREAD_ATTRIBUTE(x)
#endif

/* A type whose objects are locks. */
#define LANYX_CAPABILITY(name) LANYX_THREAD_ATTRIBUTE(capability(name))
/* A guard type: holds a lock from its construction to its destruction. */
#define LANYX_SCOPED_CAPABILITY LANYX_THREAD_ATTRIBUTE(scoped_lockable)
/* The field is read and written only with the lock held. */
#define LANYX_GUARDED_BY(lock) LANYX_THREAD_ATTRIBUTE(guarded_by(lock))
/* What the pointer field points to is used only with the lock held. */
#define LANYX_PT_GUARDED_BY(lock) LANYX_THREAD_ATTRIBUTE(pt_guarded_by(lock))
/* The caller holds the lock, and still holds it on return. */
#define LANYX_REQUIRES(...) LANYX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
/* The function takes the lock and returns with it held. */
#define LANYX_ACQUIRE(...) LANYX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
/* The function takes the lock when it returns success (true, non-NULL). */
#define LANYX_TRY_ACQUIRE(...) LANYX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
/* The function lets go of a lock that the caller held. */
#define LANYX_RELEASE(...) LANYX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
/* The caller must not hold the lock (the function takes it). */
#define LANYX_EXCLUDES(...) LANYX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
/* The function returns a reference to this lock. */
#define LANYX_RETURN_CAPABILITY(lock) LANYX_THREAD_ATTRIBUTE(lock_returned(lock))
/* Tells the analysis that the lock is held here (a fact it cannot see). */
#define LANYX_ASSERT_CAPABILITY(lock) LANYX_THREAD_ATTRIBUTE(assert_capability(lock))
/* Leaves a function out of the analysis; say why wherever it is used. */
#define LANYX_NO_THREAD_SAFETY_ANALYSIS LANYX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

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
 * A Tcl_Mutex that the analysis knows as a lock. Like a Tcl_Mutex it needs
 * no set-up: an LxMutex in static storage, or in a record that was filled
 * with zeros, is an unlocked mutex, made on its first lock. It is a plain
 * struct (no constructor) for that reason; never copy one.
 *
 * Tcl makes a Tcl_Mutex on its first lock, and tests for that without any
 * lock: two threads locking one for the first time race there (one reads
 * the pointer as the other stores it). So the first lock of an LxMutex goes
 * through its own state: one thread makes the Tcl_Mutex while any other that
 * comes meanwhile waits for it, and every later lock (a test of the state,
 * an acquiring load) finds it made and ordered before. A record may also
 * have its mutex made before it is published (Create).
 */
enum : int { LX_MUTEX_UNMADE = 0, LX_MUTEX_MAKING = 1, LX_MUTEX_MADE = 2 };

struct LANYX_CAPABILITY("mutex") LxMutex {
    void Lock() LANYX_ACQUIRE()
    {
        if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != LX_MUTEX_MADE) {
            Make();
        }
        Tcl_MutexLock(&tclMutex);
    }
    void Unlock() LANYX_RELEASE() { Tcl_MutexUnlock(&tclMutex); }
    /*
     * Has the mutex made now, while no other thread can see it (a record
     * published later), or at once in any case.
     */
    void Create() LANYX_EXCLUDES(this)
    {
        if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != LX_MUTEX_MADE) {
            Make();
        }
    }
    /* Whether Tcl has created the mutex (a core without threads never does). */
    bool Created() const { return tclMutex != NULL; }
    /*
     * Frees what Tcl made for a created mutex; no thread may hold or want
     * it. The LxMutex is then as if zero-filled. (Tcl_Finalize frees every
     * Tcl_Mutex itself; a lock after that, in one thread, makes it again.)
     */
    void Finalize()
    {
        if (tclMutex != NULL) {
            Tcl_MutexFinalize(&tclMutex);
        }
        __atomic_store_n(&state, LX_MUTEX_UNMADE, __ATOMIC_RELEASE);
    }
    /*
     * No code: tells the analysis that the caller holds this mutex, where it
     * cannot see that by itself (the lock was taken through another path to
     * the same record, such as an item's bucket found by its name).
     */
    void AssertHeld() const LANYX_ASSERT_CAPABILITY(this) {}

    /*
     * The first lock's slow path: the thread that moves the state from
     * unmade to making has Tcl make the mutex (a lock and an unlock, which
     * no other thread can overlap) and then marks it made (release); one
     * that finds it being made waits, with a pause, the few microseconds
     * that takes.
     */
    void Make()
    {
        int seen = LX_MUTEX_UNMADE;
        if (__atomic_compare_exchange_n(&state, &seen, LX_MUTEX_MAKING, false,
                    __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
            Tcl_MutexLock(&tclMutex);
            Tcl_MutexUnlock(&tclMutex);
            __atomic_store_n(&state, LX_MUTEX_MADE, __ATOMIC_RELEASE);
            return;
        }
        while (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != LX_MUTEX_MADE) {
            LanyxCpuPause();
        }
    }

    Tcl_Mutex tclMutex;
    int state;                  /* LX_MUTEX_...; read and written atomically */
};

/*
 * Holds an LxMutex for one scope, so that no error path leaves it locked.
 * Release lets go early, on a path that continues without the lock.
 */
class LANYX_SCOPED_CAPABILITY TclMutexGuard {
public:
    explicit TclMutexGuard(LxMutex *m) LANYX_ACQUIRE(m) : mutex(m), held(true) { mutex->Lock(); }
    ~TclMutexGuard() LANYX_RELEASE()
    {
        if (held) {
            mutex->Unlock();
        }
    }
    void Release() LANYX_RELEASE()
    {
        held = false;
        mutex->Unlock();
    }
    TclMutexGuard(const TclMutexGuard &) = delete;
    TclMutexGuard &operator=(const TclMutexGuard &) = delete;

private:
    LxMutex *mutex;
    bool held;
};

/*
 * The reverse guard: lets go of a mutex that the caller holds for one scope
 * ("run this without the lock") and takes it again when the scope ends,
 * however it ends. (Clang's analysis wants a scope's destructor marked as
 * a release; it restores what the constructor let go.)
 */
class LANYX_SCOPED_CAPABILITY LxUnlockScope {
public:
    explicit LxUnlockScope(LxMutex *m) LANYX_RELEASE(m) : mutex(m) { mutex->Unlock(); }
    ~LxUnlockScope() LANYX_RELEASE() { mutex->Lock(); }
    LxUnlockScope(const LxUnlockScope &) = delete;
    LxUnlockScope &operator=(const LxUnlockScope &) = delete;

private:
    LxMutex *mutex;
};

/*
 * A Tcl_Condition bound to the mutex it is waited with, as the field
 * declaration says: LxCondition cond LANYX_GUARDED_BY(mutex). Every use of
 * the condition is then checked to hold that mutex (a notify outside it
 * could be lost between a waiter's test and its sleep), and Wait to be
 * given a mutex that the caller holds. Zero-filled is ready for use. Every
 * wait of the package on a Tcl condition is one of these.
 */
class LxCondition {
public:
    /*
     * Sleeps with mutex released, and returns with it held again: when
     * notified, when timeout (NULL: none) has passed, or spuriously. The
     * caller re-tests its predicate in a loop.
     */
    void Wait(LxMutex *mutex, const Tcl_Time *timeout) LANYX_REQUIRES(mutex)
    {
        Tcl_ConditionWait(&cond, &mutex->tclMutex, timeout);
    }
    /* Wakes every thread waiting on the condition. */
    void Notify() { Tcl_ConditionNotify(&cond); }
    /* Frees what Tcl made for it; no thread may wait on it any more. */
    void Finalize() { Tcl_ConditionFinalize(&cond); }
    /* Whether Tcl has made the condition (its first wait does). */
    bool Made() const { return cond != NULL; }

private:
    Tcl_Condition cond;
};

/*
 * Finalizes a condition that no other thread can reach any more (its record
 * is being freed, or its waiters are all gone), without the mutex it is
 * guarded by: through a pointer, which the analysis does not follow.
 */
inline void LxFinalizeUnreachable(LxCondition *cond)
{
    cond->Finalize();
}

/*
 * A Tcl_HashTable that a lock guards: declare the field
 * LANYX_GUARDED_BY(the lock) and reach the table only through Get. The
 * analysis does not count taking a field's address as touching it, and
 * every Tcl_HashTable call takes the table's address, so a plain guarded
 * Tcl_HashTable would go unchecked; a call of Get on a guarded field is
 * checked. Zero-filled until Tcl_InitHashTable(x.Get(), ...).
 */
class LxHashTable {
public:
    Tcl_HashTable *Get() { return &table; }

private:
    Tcl_HashTable table;
};

/*
 * Once-only set-up, the package's one idiom for it: the flag is read
 * atomically (acquire) outside the lock, and the set-up runs and the flag
 * is set (release) under the lock, so that a thread that sees the flag set
 * also sees everything the set-up did. A LanyxOnce in static storage needs
 * no set-up of its own.
 */
struct LanyxOnce {
    LxMutex mutex;
    int done;
};

/*
 * Runs init() unless it has run for once; a second caller waits for the
 * first one's init to finish. init runs with once->mutex held: it may take
 * locks further down the lock order, never this one again.
 */
template <typename Init>
void LanyxRunOnce(LanyxOnce *once, Init init)
{
    if (__atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) {
        return;
    }
    TclMutexGuard lock(&once->mutex);
    if (!once->done) {
        init();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
    }
}

#endif /* LANYX_LOCK_H */
