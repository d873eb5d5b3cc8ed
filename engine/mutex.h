#pragma once
// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis can follow (engine/thread_annotations.h). They do
// what std::mutex, std::unique_lock and std::condition_variable do; the
// standard ones carry no attributes, so the analysis would see no lock taken
// and reject every access to a member GUARDED_BY one of them.
//
//   Mutex mutex_;
//   CondVar changed_;
//   int count_ GUARDED_BY(mutex_) = 0;
//
//   void wait_for_count(int n) EXCLUDES(mutex_) {
//     MutexLock lock(mutex_);
//     while (count_ < n) changed_.wait(mutex_);
//   }
//
// A condition variable's wait takes the mutex the caller holds (REQUIRES):
// it is given back while the thread sleeps and held again when the wait
// returns, as with std::condition_variable. Write the condition as a loop
// around the wait, in the function that holds the lock: a predicate lambda
// would be a function of its own, which the analysis sees holding nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "engine/thread_annotations.h"

namespace tovarin {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its destruction. unlock() and
// lock() give it back and take it again in between, as around a call that
// must not run under the lock; the destructor gives it back only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Gives `mutex`, held by the caller, back while `function` runs, and holds
// it again when the function returns or throws: a call that must not run
// under the lock (a hook of the caller's, a wait that spins) may throw
// without leaving the caller's lock unheld. Returns what the function
// returns. The function is analysed as code of its own, holding nothing, so
// a guarded member touched inside it is rejected.
//
//   const bool stays = call_unlocked(mutex_, hook_);  // hook_ may throw
//
// (A scoped object that unlocks and relocks would say the same, but clang
// 14's analysis mistakes its relock for a release of a lock not held as soon
// as a call stands inside its scope.)
template <typename Function>
std::invoke_result_t<Function&> call_unlocked(Mutex& mutex, Function&& function) REQUIRES(mutex) {
  mutex.unlock();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Function&>>) {
      function();
      mutex.lock();
    } else {
      std::invoke_result_t<Function&> result = function();
      mutex.lock();
      return result;
    }
  } catch (...) {
    mutex.lock();
    throw;
  }
}

// std::condition_variable for a Mutex. Every wait gives `mutex` back while
// it sleeps and holds it again when it returns; it may return without a
// notification (spuriously), so callers wait in a loop on their condition.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller
  }
  // Returns at `until` at the latest.
  void wait_until(Mutex& mutex, Clock::time_point until) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait_until(lock, until);
    lock.release();
  }
  // Returns after `timeout` at the latest.
  template <typename Rep, typename Period>
  void wait_for(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    wait_until(mutex, Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tovarin
