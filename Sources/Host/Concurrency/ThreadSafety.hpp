#pragma once

// Clang's thread-safety analysis (-Wthread-safety): a member says which mutex guards it
// and a function which mutex it must be called with, and the compiler checks every use.
// g++ has no such analysis: there the annotations are empty and the types plain.

#include <mutex>

#if defined(__clang__)
#define KESTOVY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTOVY_THREAD_ANNOTATION(x)
#endif

#define KESTOVY_CAPABILITY(name) KESTOVY_THREAD_ANNOTATION(capability(name))
#define KESTOVY_SCOPED_CAPABILITY KESTOVY_THREAD_ANNOTATION(scoped_lockable)
#define KESTOVY_GUARDED_BY(mutex) KESTOVY_THREAD_ANNOTATION(guarded_by(mutex))
#define KESTOVY_PT_GUARDED_BY(mutex) KESTOVY_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define KESTOVY_REQUIRES(...) KESTOVY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTOVY_EXCLUDES(...) KESTOVY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTOVY_ACQUIRE(...) KESTOVY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTOVY_RELEASE(...) KESTOVY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTOVY_TRY_ACQUIRE(...) KESTOVY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace host {

// std::mutex, as a capability the analysis knows.
class KESTOVY_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KESTOVY_ACQUIRE() { mutex_.lock(); }
    void unlock() KESTOVY_RELEASE() { mutex_.unlock(); }
    bool try_lock() KESTOVY_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex until it goes. It may let the mutex go and take it again meanwhile,
// itself or through std::condition_variable_any's waits, which take any such lock.
class KESTOVY_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KESTOVY_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() KESTOVY_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() KESTOVY_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() KESTOVY_RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace host
