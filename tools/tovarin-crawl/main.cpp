// tovarin-crawl: the crawl engine driven from a terminal.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/curl_global.h"
#include "engine/encoding.h"
#include "engine/page_fetch.h"
#include "engine/parallel_page_source.h"
#include "tools/tovarin-crawl/command_line.h"
#include "tools/tovarin-crawl/messages.h"
#include "tools/tovarin-crawl/terminal_host.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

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

}  // namespace

int main(int argc, char** argv) {
  using tovarin::crawl_tool::CommandLine;
  const std::string program = "tovarin-crawl";
  tovarin::crawl_tool::set_up_messages();
  // First, before any thread exists; taken down when main returns, after
  // every fetch has ended (the page source and fetcher go before it).
  const tovarin::CurlGlobal curl(program.c_str());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine command = tovarin::crawl_tool::parse_command_line(args);
  if (command.action == CommandLine::Action::help) {
    const std::string usage = tovarin::crawl_tool::usage_text(program);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (command.action == CommandLine::Action::usage_error) {
    const std::string usage = tovarin::crawl_tool::usage_line(program);
    const std::string try_help =
        tovarin::crawl_tool::format_message(_("Try '%s --help' for more information.\n"), program.c_str());
    std::fprintf(stderr, "%s: %s\n%s%s", program.c_str(), command.error.c_str(), usage.c_str(), try_help.c_str());
    return kExitUsage;
  }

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
    planned = std::make_unique<tovarin::ParallelPageSource>(command.parallel, tovarin::FetchOptions{}, &stop_requested);
    if (!command.parallel_given) planned->allow_more_when_far(tovarin::kFarTransfers);
  }
  tovarin::PageSource& pages = fetcher ? static_cast<tovarin::PageSource&>(*fetcher) : *planned;
  tovarin::CrawlEngine engine(pages);
  engine.load_download_types();
  tovarin::crawl_tool::TerminalHost host(start_address, depth_text, stop_requested, stdout, stderr,
                                         isatty(STDERR_FILENO) == 1);
  engine.start_crawl(host);
  host.finish(engine.valid_count(), engine.total_count());

  engine.exit_release();
  if (fetcher) fetcher->close();
  planned.reset();
  return stop_requested.load() ? kExitInterrupted : 0;
}
