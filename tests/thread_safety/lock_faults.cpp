// Lock faults that clang's thread-safety analysis must reject, with the
// project's own annotations (engine/thread_annotations.h) and locks
// (engine/mutex.h): each case is compiled alone (-DFAULT=N), and its test
// expects the analysis's message (tests/thread_safety/CMakeLists.txt).
// FAULT=0 holds no fault and must compile without a warning: so a failure
// of the others comes from their fault, not from the rest of this file.

#include <chrono>

#include "engine/mutex.h"
#include "engine/thread_annotations.h"

#ifndef FAULT
#define FAULT 0
#endif

namespace {

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    tovarin::MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  int wait_for_at_least(int n) EXCLUDES(mutex_) {
    tovarin::MutexLock lock(mutex_);
    while (count_ < n) changed_.wait_for(mutex_, std::chrono::milliseconds(10));
    const int seen = count_;
    lock.unlock();
    // Out of the lock: what must not run under it.
    lock.lock();
    // Out of the lock again, held once more when the call returns.
    tovarin::call_unlocked(mutex_, [] {});
    return seen + count_;
  }

  void faulty() {
#if FAULT == 1
    ++count_;  // written without the lock
#elif FAULT == 2
    const int seen = count_;  // read without the lock
    (void)seen;
#elif FAULT == 3
    reset();  // a function that needs the lock, called without it
#elif FAULT == 4
    tovarin::MutexLock lock(mutex_);
    lock.unlock();
    count_ = 1;  // written after the lock was given back
    lock.lock();
#elif FAULT == 5
    changed_.wait(mutex_);  // a wait without the lock it gives back
#elif FAULT == 6
    tovarin::MutexLock lock(mutex_);
    add();  // takes the lock the caller already holds
#elif FAULT == 7
    mutex_.lock();  // taken and never given back
#elif FAULT == 8
    tovarin::MutexLock lock(mutex_);
    tovarin::call_unlocked(mutex_, [this] { count_ = 1; });  // written while the lock is given back
#endif
  }

 private:
  void reset() REQUIRES(mutex_) { count_ = 0; }

  tovarin::Mutex mutex_;
  tovarin::CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
  counter.faulty();
  return counter.wait_for_at_least(1) == 2 ? 0 : 1;
}
