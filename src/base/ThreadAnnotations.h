#pragma once
// Lock rules written into the types, checked by clang's -Wthread-safety (the clang build turns it on;
// other compilers read the macros as nothing). A member marked GUARDED_BY(mu) is read and written only
// with mu held; a function marked REQUIRES(mu) is called only with mu held.
//
// libstdc++'s std::mutex carries no annotations, so the locks that these rules name are Mutex, with
// the scoped guard MutexLock.
#include <mutex>

#if defined(__clang__)
#define GRUMVALE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GRUMVALE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) GRUMVALE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY GRUMVALE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) GRUMVALE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) GRUMVALE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) GRUMVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) GRUMVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GRUMVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GRUMVALE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) GRUMVALE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) GRUMVALE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS GRUMVALE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace grumvale {

// A mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds the mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace grumvale
