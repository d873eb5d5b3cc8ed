// tovarin-crawl: the crawl engine driven from a terminal.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/curl_global.h"
#include "engine/encoding.h"
#include "engine/page_fetch.h"
#include "engine/parallel_page_source.h"
#include "tools/tovarin-crawl/command_line.h"
#include "tools/tovarin-crawl/exit_status.h"
#include "tools/tovarin-crawl/messages.h"
#include "tools/tovarin-crawl/terminal_host.h"
#include "tools/tovarin-crawl/visit_report.h"

namespace {

using tovarin::crawl_tool::code;
using tovarin::crawl_tool::ExitStatus;

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void request_stop(int) { stop_requested.store(true); }

// SIGINT and SIGTERM set the stop flag; the crawl ends at its next pump and
// a fetch in progress at its next progress check. The handler is one-shot
// (SA_RESETHAND), so a second Ctrl-C ends the program at once should the
// first one not get through. SA_RESTART keeps writes to the terminal whole.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Why `failure` broke the crawl off, in the locale's language: the
// system's own text for a system error (a thread that could not be started),
// "out of memory", or the exception's text.
std::string failure_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return _(tovarin::crawl_tool::messages::kOutOfMemory);
  } catch (const std::system_error& e) {
    if (e.code().category() == std::system_category() || e.code().category() == std::generic_category()) {
      return std::strerror(e.code().value());
    }
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return _(tovarin::crawl_tool::messages::kUnknownFailure);
}

int crawl_command(int argc, char** argv);

}  // namespace

// Nothing that goes wrong ends the command through std::terminate: a crawl
// that throws (a thread that cannot be started, memory that runs out) is
// ended in crawl_command, which prints the counters, flushes the report and
// says why; what throws outside a crawl is said here. Either way the exit
// status is ExitStatus::crawl_failed.
int main(int argc, char** argv) {
  try {
    return crawl_command(argc, argv);
  } catch (...) {
    const std::string reason = failure_reason(std::current_exception());
    std::fprintf(stderr, _(tovarin::crawl_tool::messages::kCrawlFailed), "tovarin-crawl", reason.c_str());
    return code(ExitStatus::crawl_failed);
  }
}

namespace {

int crawl_command(int argc, char** argv) {
  using tovarin::crawl_tool::CommandLine;
  const std::string program = "tovarin-crawl";
  tovarin::crawl_tool::set_up_messages();
  // First, before any thread exists; taken down when main returns, after
  // every fetch has ended (the page source and fetcher go before it).
  const tovarin::CurlGlobal curl;
  if (!curl.ready()) {
    std::fprintf(stderr, _(tovarin::crawl_tool::messages::kNoClient), program.c_str(), curl.reason());
    return code(ExitStatus::no_client);
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine command = tovarin::crawl_tool::parse_command_line(args);
  if (command.action == CommandLine::Action::help) {
    const std::string usage = tovarin::crawl_tool::usage_text(program);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (command.action == CommandLine::Action::version) {
    const std::string version = tovarin::crawl_tool::version_line(program);
    std::fwrite(version.data(), 1, version.size(), stdout);
    return 0;
  }
  if (command.action == CommandLine::Action::usage_error) {
    const std::string usage = tovarin::crawl_tool::usage_line(program);
    const std::string try_help =
        tovarin::crawl_tool::format_message(_("Try '%s --help' for more information.\n"), program.c_str());
    std::fprintf(stderr, "%s: %s\n%s%s", program.c_str(), command.error.c_str(), usage.c_str(), try_help.c_str());
    return code(ExitStatus::usage);
  }

  // The report file is opened before anything is fetched: a report that
  // cannot be written fails the command at once.
  const bool report_to_stderr = command.report == "-";
  std::FILE* report_file = nullptr;
  if (!command.report.empty()) {
    report_file = report_to_stderr ? stderr : std::fopen(command.report.c_str(), "w");
    if (report_file == nullptr) {
      const int open_errno = errno;
      std::fprintf(stderr, _(tovarin::crawl_tool::messages::kReportOpenFailed), program.c_str(), command.report.c_str(),
                   std::strerror(open_errno));
      return code(ExitStatus::usage);
    }
    // A line per visit, written in large blocks (standard error too: with
    // the report on it, it shows no progress line that would need flushing,
    // and the end of the program flushes it).
    std::setvbuf(report_file, nullptr, _IOFBF, std::size_t{1} << 16);
  }
  tovarin::crawl_tool::VisitReport report(report_file);

  install_stop_handlers();
  const tovarin::Text start_address = tovarin::utf8_to_gbk(command.address);
  const tovarin::Text depth_text = tovarin::utf8_to_gbk(command.depth);
  // The stop flag also interrupts the fetches in progress. One page at a
  // time: a plain fetcher. More: each crawl plans ahead once a page is slow.
  std::unique_ptr<tovarin::PageFetcher> fetcher;
  std::unique_ptr<tovarin::ParallelPageSource> planned;
  if (command.parallel == 1) {
    fetcher = std::make_unique<tovarin::PageFetcher>(tovarin::FetchOptions{}, &stop_requested);
  } else {
    // A number given is kept as given; the default is more on a far server.
    const std::optional<int> chosen = command.parallel_given ? std::optional<int>(command.parallel) : std::nullopt;
    planned = std::make_unique<tovarin::ParallelPageSource>(
        tovarin::ParallelOptions{.transfers = tovarin::transfer_counts(chosen), .interrupt = &stop_requested});
  }
  tovarin::PageSource& pages = fetcher ? static_cast<tovarin::PageSource&>(*fetcher) : *planned;
  tovarin::CrawlEngine engine(pages);
  engine.load_download_types();
  engine.set_visit_observer(&report);
  // A report on standard error shares it with no progress line.
  tovarin::crawl_tool::TerminalHost host(start_address, depth_text, stop_requested, stdout, stderr,
                                         !report_to_stderr && isatty(STDERR_FILENO) == 1);
  // A crawl that throws is left unfinished by the engine: its page source
  // is ended here (every transfer, every thread), and the rest of the
  // command's end goes as after any crawl.
  std::exception_ptr failure;
  try {
    engine.start_crawl(host);
  } catch (...) {
    failure = std::current_exception();
    try {
      pages.end_crawl();
    } catch (...) {
    }
  }
  int report_errno = report.flush();
  if (report_file != nullptr && !report_to_stderr && std::fclose(report_file) != 0 && report_errno == 0) {
    report_errno = errno;
  }
  host.finish(engine.valid_count(), engine.total_count());
  std::string notes;
  if (report_file != nullptr) notes += report.summary();
  const bool interrupted = stop_requested.load();
  if (failure) {
    notes += tovarin::crawl_tool::format_message(_(tovarin::crawl_tool::messages::kCrawlFailed), program.c_str(),
                                                 failure_reason(failure).c_str());
  } else if (!interrupted) {
    notes += report.start_message(program, tovarin::depth_value(depth_text));
  }
  std::fwrite(notes.data(), 1, notes.size(), stderr);

  engine.exit_release();
  if (fetcher) fetcher->close();
  planned.reset();

  ExitStatus status = interrupted ? ExitStatus::interrupted : ExitStatus::finished;
  // A listing that could not be written is an error, as in every program
  // that writes to standard output; a closed pipe (EPIPE, when SIGPIPE is
  // ignored) only ends the crawl, as SIGPIPE does when it is not.
  if (host.write_error() != 0) {
    if (host.write_error() != EPIPE) {
      std::fprintf(stderr, _(tovarin::crawl_tool::messages::kWriteError), program.c_str(),
                   std::strerror(host.write_error()));
    }
    status = ExitStatus::write_error;
  }
  if (report_errno != 0) {
    std::fprintf(stderr, _(tovarin::crawl_tool::messages::kReportWriteError), program.c_str(), command.report.c_str(),
                 std::strerror(report_errno));
    status = ExitStatus::write_error;
  }
  // A crawl that broke off says so above all.
  if (failure) status = ExitStatus::crawl_failed;
  return code(status);
}

}  // namespace
