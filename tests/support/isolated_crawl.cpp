/*
 * Runs one crawl of a RecordingHost and returns its counts, time, listing and memory growth.
 * Builds with AddressSanitizer run it in this process, with no time limit and no memory figure.
 * Other builds run it in a child process, which reports on standard output. The parent reads that
 * report back in the same field order the child wrote it, so the writer and the reader must change
 * together.
 */
#include "tests/support/isolated_crawl.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_host.h"

namespace tovarin::test {
namespace {

// Returns the number after "NAME:" in /proc/self/status, or -1 if no line has it. The ':' check
// keeps "VmRSS" from matching a longer field that starts the same way. std::stol skips the leading
// blanks and stops at the " kB" unit.
long status_field_kib(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::stol(line.substr(length + 1));
  }
  return -1;
}

void put_number(std::string& out, long long n) {
  out += std::to_string(n);
  out += '\n';
}

// A length line followed by the raw bytes, so a listed entry may itself hold newlines.
void put_text(std::string& out, const std::string& text) {
  put_number(out, static_cast<long long>(text.size()));
  out += text;
}

// Retries partial writes. On an error it stops without a sign, and the parent then finds the
// report cut short.
void write_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInProcess = true;
#else
constexpr bool kInProcess = false;
#endif

// The crawl in this process; with `measure_memory`, its peak resident size
// less the size before.
CrawlOutcome crawl_here(const FetchOptions& options, const Text& start_address, const Text& depth_text,
                        bool measure_memory) {
  PageFetcher fetcher(options);
  CrawlEngine engine(fetcher);
  engine.load_download_types();
  RecordingHost host(start_address, depth_text);
  host.keep_call_log_short();
  // The growth is the peak resident size after the crawl less the size just before it. The
  // fetcher, engine and host are already built at that point.
  const long before = measure_memory ? current_rss_kib() : 0;
  const auto started = std::chrono::steady_clock::now();
  engine.start_crawl(host);
  CrawlOutcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome.memory_measured = measure_memory;
  if (measure_memory) outcome.rss_growth_kib = peak_rss_kib() - before;
  outcome.finished = true;
  outcome.valid_count = engine.valid_count();
  outcome.total_count = engine.total_count();
  outcome.depth_limit = engine.TEST_walk().depth_limit();
  outcome.listed = std::move(host.listed);
  return outcome;
}

// The child's side: the crawl, and its report on standard output.
int crawl_and_report(const FetchOptions& options, const Text& start_address, const Text& depth_text) {
  // In a fresh child, the peak resident size belongs mostly to this crawl.
  const CrawlOutcome outcome = crawl_here(options, start_address, depth_text, true);
  std::string report;
  // Field order: valid, total, depth limit, microseconds, memory growth, entry count, then each
  // entry.
  put_number(report, outcome.valid_count);
  put_number(report, outcome.total_count);
  put_number(report, outcome.depth_limit);
  // The time goes as whole microseconds because the report carries only integers.
  put_number(report, static_cast<long long>(outcome.seconds * 1e6));
  put_number(report, outcome.rss_growth_kib);
  put_number(report, static_cast<long long>(outcome.listed.size()));
  for (const Text& entry : outcome.listed) put_text(report, entry);
  write_all(STDOUT_FILENO, report);
  return 0;
}

// Reads the report: numbers on lines of their own, texts as a length line and
// the bytes.
struct Reader {
  // A reference into the child's output, which must outlive the Reader.
  const std::string& data;
  std::size_t at = 0;
  bool ok = true;
  long long number() {
    const std::size_t end = data.find('\n', at);
    if (end == std::string::npos) {
      ok = false;
      return 0;
    }
    const long long n = std::stoll(data.substr(at, end - at));
    at = end + 1;
    return n;
  }
  std::string text() {
    const long long n = number();
    // A length that is negative or longer than the bytes left marks the report bad instead of
    // reading past its end.
    if (!ok || n < 0 || static_cast<std::size_t>(n) > data.size() - at) {
      ok = false;
      return {};
    }
    std::string out = data.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return out;
  }
};

}  // namespace

long current_rss_kib() { return status_field_kib("VmRSS"); }
long peak_rss_kib() { return status_field_kib("VmHWM"); }

CrawlOutcome run_isolated_crawl(const FetchOptions& options, const Text& start_address, const Text& depth_text,
                                std::chrono::seconds limit) {
  if (kInProcess) return crawl_here(options, start_address, depth_text, false);
  ChildProcess child([&] { return crawl_and_report(options, start_address, depth_text); });
  const ChildResult ended = child.finish(limit);
  CrawlOutcome outcome;
  // On a time-out or a failed exit, only `failure` is set and the rest of the outcome is left as
  // constructed.
  if (ended.timed_out) {
    outcome.failure = "the crawl did not end within " + std::to_string(limit.count()) + " s";
    return outcome;
  }
  if (ended.exit_code != 0) {
    outcome.failure = "the crawl " + ended.how_it_ended() + "\n" + ended.err;
    return outcome;
  }
  Reader reader{ended.out};
  outcome.valid_count = static_cast<std::int32_t>(reader.number());
  outcome.total_count = static_cast<std::int32_t>(reader.number());
  outcome.depth_limit = static_cast<std::int32_t>(reader.number());
  outcome.seconds = static_cast<double>(reader.number()) / 1e6;
  outcome.rss_growth_kib = static_cast<long>(reader.number());
  const long long entries = reader.number();
  // Reading stops at the first bad entry; the check below then reports the whole listing as cut
  // short.
  for (long long i = 0; reader.ok && i < entries; ++i) outcome.listed.push_back(reader.text());
  if (!reader.ok) {
    outcome.failure = "the crawl's report was cut short";
    return outcome;
  }
  // `finished` is set only once the whole report has been read.
  outcome.finished = true;
  return outcome;
}

}  // namespace tovarin::test
