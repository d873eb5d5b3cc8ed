#pragma once
// A way of asking for a proxy (ProxyAsker) that records what it was asked
// and on which thread, and can be held until released: a desktop whose
// settings answer late, or never. The decision's thread keeps it alive
// through the asker's copy (a held question may outlive the decision).
//
//   const auto asker = std::make_shared<RecordingAsker>();
//   asker->hold();
//   ProxyDecider decider(RecordingAsker::asker(asker), 60s, 30s);
//   ... asker->asked() ...
//   asker->release();

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/desktop_proxy.h"

namespace tovarin::test {

// Answers "http://proxy-for-SCHEME:3128", and no answer for a host
// holding "unanswered"; a held question waits for release() (at most two
// minutes).
class RecordingAsker {
 public:
  static ProxyAsker asker(const std::shared_ptr<RecordingAsker>& recorder) {
    return [recorder](const std::string& address) { return recorder->ask(address); };
  }
  std::optional<std::string> ask(const std::string& address) {
    std::unique_lock lock(mutex_);
    asked_.push_back(address);
    threads_.insert(std::this_thread::get_id());
    // A question held longer than any test runs is answered all the same.
    released_.wait_for(lock, std::chrono::seconds(120), [&] { return !held_; });
    if (address.find("unanswered") != std::string::npos) return std::nullopt;
    return "http://proxy-for-" + address.substr(0, address.find(':')) + ":3128";
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::vector<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  std::set<std::thread::id> threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<std::string> asked_;
  std::set<std::thread::id> threads_;
};

}  // namespace tovarin::test
