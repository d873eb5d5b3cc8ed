#pragma once
// Attributes of clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which lock a function needs, takes or gives back.
// Clang then rejects, at compile time, code that touches a guarded member
// without holding its mutex. Other compilers (and clang without the
// attributes) see nothing: every macro is empty there.
//
//   class Counter {
//    public:
//     void add() EXCLUDES(mutex_) { MutexLock lock(mutex_); ++count_; }
//    private:
//     void reset() REQUIRES(mutex_) { count_ = 0; }
//     Mutex mutex_;
//     int count_ GUARDED_BY(mutex_) = 0;
//   };
//
// Mutex and MutexLock (engine/mutex.h) carry the attributes that make the
// analysis see locks taken and given back.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define TOVARIN_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef TOVARIN_THREAD_ANNOTATION
#define TOVARIN_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks ("mutex" names the kind in messages).
#define CAPABILITY(x) TOVARIN_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock for their lifetime (MutexLock).
#define SCOPED_CAPABILITY TOVARIN_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only while the given mutex is held.
#define GUARDED_BY(x) TOVARIN_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read and written only under the mutex.
#define PT_GUARDED_BY(x) TOVARIN_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that must be called with the mutexes held (and leaves them so).
#define REQUIRES(...) TOVARIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must be called without the mutexes held (it takes them).
#define EXCLUDES(...) TOVARIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the mutexes (no argument: the object itself, or for
// a scoped lock the mutexes its constructor took).
#define ACQUIRE(...) TOVARIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives the mutexes back (no argument: as ACQUIRE).
#define RELEASE(...) TOVARIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that checks, at run time, that the calling thread holds the
// mutex; the analysis takes it as held from there on.
#define ASSERT_CAPABILITY(x) TOVARIN_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis skips: for the few places whose locking it cannot
// follow (say so beside each).
#define NO_THREAD_SAFETY_ANALYSIS TOVARIN_THREAD_ANNOTATION(no_thread_safety_analysis)
