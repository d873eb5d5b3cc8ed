#pragma once
// What a crawl showed and caused, for comparing a crawl in the window with
// the same crawl one page at a time: the entries listed, both counters, the
// selection and the requests the server got.
//
//   const CrawlOutcome expected = one_page_at_a_time(server, "3");
//   EXPECT_EQ(in_the_window(server, controls, "3"), expected);

#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/fetch_options.h"
#include "engine/page_fetch.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"
#include "tests/ui/window_controls.h"
#include "ui/qt_text.h"

namespace tovarin::test {

// The fictitious host every crawl here starts from; the fetch options send
// it, and every other host, to the scripted server.
inline constexpr const char* kCrawlHost = "site.test";
inline const Text kCrawlStart = "http://site.test/";

struct CrawlOutcome {
  std::vector<Text> listed;
  std::string valid, total;
  int selected = -1;
  std::vector<std::string> requests;  // sorted: their order is all that may change
  bool operator==(const CrawlOutcome&) const = default;
};

inline FetchOptions options_for(const ScriptedServer& server) {
  return {.connect_to = {server.connect_all_rule()}, .proxies = ProxyRules{}};
}

// The requests `server` got after the first `mark`, sorted.
inline std::vector<std::string> requests_since(const ScriptedServer& server, std::size_t mark) {
  const std::vector<std::string> all = server.requests();
  std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  std::sort(since.begin(), since.end());
  return since;
}

// The crawl from kCrawlStart one page at a time, with a host that records.
inline CrawlOutcome one_page_at_a_time(const ScriptedServer& server, const Text& depth) {
  const std::size_t mark = server.request_count();
  PageFetcher fetcher(options_for(server));
  RecordingHost host(kCrawlStart, depth);
  CrawlEngine engine(fetcher);
  engine.load_download_types();
  engine.start_crawl(host);
  return {host.listed, std::to_string(engine.valid_count()), std::to_string(engine.total_count()),
          static_cast<int>(host.listed.size()) - 1, requests_since(server, mark)};
}

// The same crawl started with "Get" in the window of `c`; returns when it
// has ended.
inline CrawlOutcome in_the_window(const ScriptedServer& server, const WindowControls& c, const Text& depth) {
  const std::size_t mark = server.request_count();
  c.编辑框1->setText(to_qt(kCrawlStart));
  c.编辑框2->setText(to_qt(depth));
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  CrawlOutcome outcome;
  for (int i = 0; i < c.列表框1->count(); ++i) outcome.listed.push_back(c.列表框1->entry_text(i));
  outcome.valid = from_qt(c.标签5->text());
  outcome.total = from_qt(c.标签6->text());
  outcome.selected = c.列表框1->selected_index();
  outcome.requests = requests_since(server, mark);
  return outcome;
}

}  // namespace tovarin::test
