#include "ui/watched_page_source.h"

#include <utility>

namespace tovarin {
namespace {

// A fetch on loopback takes tens of microseconds, about what waking a
// sleeping thread costs. So each side first waits this long giving way to
// other threads, and only then sleeps until it is woken.
constexpr std::chrono::microseconds kBriefWait{200};

// Gives way to other threads until `flag` is set or kBriefWait has passed.
bool briefly_wait_for(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + kBriefWait;
  while (!flag.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

WatchedPageSource::WatchedPageSource(PageSource& inner, std::chrono::milliseconds notice_after,
                                     std::function<void()> on_slow)
    : inner_(inner), notice_after_(notice_after), on_slow_(std::move(on_slow)) {}

WatchedPageSource::~WatchedPageSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Bytes WatchedPageSource::fetch_page(const Text& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    request_ = &address;
    done_ = false;
    finished_.store(false, std::memory_order_relaxed);
    requested_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  briefly_wait_for(finished_);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto finished = [this] { return done_; };
  if (!wake_.wait_for(lock, notice_after_, finished)) {
    if (on_slow_) {
      lock.unlock();
      on_slow_();
      lock.lock();
    }
    wake_.wait(lock, finished);
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::exchange(body_, Bytes());
}

void WatchedPageSource::run() {
  for (;;) {
    briefly_wait_for(requested_);
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || request_ != nullptr; });
    if (request_ == nullptr) return;  // stopping, nothing asked for
    const Text& address = *std::exchange(request_, nullptr);
    requested_.store(false, std::memory_order_relaxed);
    lock.unlock();
    Bytes body;
    std::exception_ptr failure;
    try {
      body = inner_.fetch_page(address);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    body_ = std::move(body);
    failure_ = failure;
    done_ = true;
    finished_.store(true, std::memory_order_release);
    lock.unlock();
    wake_.notify_all();
  }
}

}  // namespace tovarin
