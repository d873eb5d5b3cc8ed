#pragma once
// A page source that keeps the window's picture current while a fetch is
// slow. The crawl runs in the window's thread and blocks in every fetch;
// repainting before each fetch would cost a fast crawl several times its own
// time, and nothing of the window's runs during a fetch. So the fetches of
// the inner source run on a thread of this object, one at a time and in
// order, while the calling thread waits for each: once a fetch has taken
// longer than `notice_after`, `on_slow` runs once in the calling thread (the
// window paints what changed) and the wait goes on. The calling thread
// handles no events while it waits.
//
//   PageFetcher fetcher;
//   WatchedPageSource pages(fetcher, MainWindow::kPumpInterval, [&] { window->paint_now(); });
//   CrawlEngine engine(pages);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/page_source.h"
#include "engine/text.h"

namespace tovarin {

class WatchedPageSource final : public PageSource {
 public:
  // `inner` must outlive this object; it is used only from this object's
  // thread from the first fetch on. `on_slow` may be empty.
  WatchedPageSource(PageSource& inner, std::chrono::milliseconds notice_after, std::function<void()> on_slow);
  // Waits for a fetch still running (the inner source bounds its fetches),
  // then ends the thread.
  ~WatchedPageSource() override;
  WatchedPageSource(const WatchedPageSource&) = delete;
  WatchedPageSource& operator=(const WatchedPageSource&) = delete;

  // The inner source's body for `address`; an exception of the inner fetch
  // reaches the caller. Only one thread at a time may call it.
  Bytes fetch_page(const Text& address) override;

 private:
  void run();

  PageSource& inner_;
  const std::chrono::milliseconds notice_after_;
  const std::function<void()> on_slow_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Set with request_ and done_, so that a side that waits only briefly can
  // look without taking the lock.
  std::atomic<bool> requested_{false};
  std::atomic<bool> finished_{false};
  // The fetch asked for and not yet taken by the thread; nullptr with none.
  const Text* request_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  Bytes body_;
  std::exception_ptr failure_;
  std::thread worker_;  // started at the first fetch
};

}  // namespace tovarin
