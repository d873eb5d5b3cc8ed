#include "ui/watched_page_source.h"

#include <utility>

namespace tovarin {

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
  std::unique_lock<std::mutex> lock(mutex_);
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  request_ = &address;
  done_ = false;
  wake_.notify_all();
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || request_ != nullptr; });
    if (request_ == nullptr) return;  // stopping, nothing asked for
    const Text& address = *std::exchange(request_, nullptr);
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
    wake_.notify_all();
  }
}

}  // namespace tovarin
