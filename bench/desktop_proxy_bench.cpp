// What following the desktop's proxy settings costs the window's fetches.
//
//   desktop_proxy_bench [PAGES] [ROUNDS]     (defaults: 2000 pages, 5 rounds)
//
// libproxy reads which desktop it serves once per process, so every setting
// is measured in a child process of this program with that desktop's
// environment (GNOME's settings in a GSettings key file, KDE's in
// kioslaverc, read through kreadconfig5; a PAC script served on loopback).
//
// Questions, per setting (environment, GNOME manual, GNOME PAC, KDE manual,
// KDE PAC): the first question to Qt (libproxy set up, its helpers started,
// the PAC script fetched), then 200 questions about hosts not asked before
// (what a decision not kept yet costs: the median and spread), and 1,000,000
// decisions already kept (what nearly every fetch pays).
//
// A crawl of a PAGES-page chain on a loopback server, direct, under GNOME's
// PAC setting with a script that answers DIRECT (the costliest setting),
// taking turns round by round: with no decision at all (the terminal's
// way), with the window's decision (answers kept; a new decision each
// crawl, so each crawl asks Qt once), and with a decision asked of Qt for
// every request (nothing kept). libproxy is set up before the rounds, as a
// program does once. Prints pages per second and each against the first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "engine/crawl_engine.h"
#include "engine/curl_global.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "ui/desktop_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovarin::bench::spread_of;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// In the child: the questions, printed as one line.
int measure_questions() {
  Clock::time_point start = Clock::now();
  const std::optional<std::string> first = tovarin::ask_qt_for_proxy("http://first.test/");
  const double first_ms = ms_since(start);
  std::vector<double> question_ms;
  for (int i = 0; i < 200; ++i) {
    start = Clock::now();
    tovarin::ask_qt_for_proxy("http://host" + std::to_string(i) + ".test/");
    question_ms.push_back(ms_since(start));
  }
  const tovarin::ProxyDecision decide = tovarin::desktop_proxy_decision();
  const tovarin::ProxyQuery query{"http", "kept.test", 80};
  decide(query);
  constexpr int kKept = 1000000;
  start = Clock::now();
  for (int i = 0; i < kKept; ++i) decide(query);
  const double kept_ns = ms_since(start) * 1e6 / kKept;
  const auto spread = spread_of(question_ms);
  std::printf("first %7.2f ms | not kept %6.3f ms (%.3f-%.3f) | kept %5.0f ns | answer '%s'\n", first_ms,
              spread.median, spread.min, spread.max, kept_ns, first ? first->c_str() : "(none)");
  return 0;
}

// In the child: the crawls, one line per kind of decision.
int measure_crawls(std::size_t pages, int rounds) {
  tovarin::test::ScriptedServer site;
  const std::string host = "chain.test";
  const tovarin::test::GeneratedSite chain = tovarin::test::make_chain_site(
      [&site](const std::string& target, const std::string& body) { site.add_page(target, body); }, host, pages);
  const char* kinds[] = {"no decision (the terminal's way)", "the window's decision (kept)",
                         "asked of Qt for every request"};
  std::vector<std::vector<double>> rates(3);
  // libproxy is set up once per program, at its first question (the first
  // figures above): not a cost of every crawl.
  tovarin::ask_qt_for_proxy("http://" + host + "/");
  for (int round = 0; round < rounds; ++round) {
    for (int kind = 0; kind < 3; ++kind) {
      tovarin::FetchOptions options{.connect_to = {site.connect_to_rule(host)}, .proxies = tovarin::ProxyRules{}};
      if (kind == 1) options.proxy_decision = tovarin::desktop_proxy_decision();
      if (kind == 2) options.proxy_decision = tovarin::cached_proxy_decision(tovarin::ask_qt_for_proxy, 0ms);
      tovarin::PageFetcher fetcher(std::move(options));
      tovarin::CrawlEngine engine(fetcher);
      engine.load_download_types();
      tovarin::test::RecordingHost recorder(tovarin::test::site_start(host), std::to_string(pages + 1));
      const Clock::time_point start = Clock::now();
      engine.start_crawl(recorder);
      const double seconds = ms_since(start) / 1000;
      if (recorder.listed != chain.listed) {
        std::fprintf(stderr, "%s listed %zu of %zu pages\n", kinds[kind], recorder.listed.size(),
                     chain.listed.size());
        return 1;
      }
      rates[static_cast<std::size_t>(kind)].push_back(static_cast<double>(recorder.listed.size()) / seconds);
    }
  }
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) ratio.push_back(rates[kind][round] / rates[0][round]);
    const auto pages_per_s = spread_of(rates[static_cast<std::size_t>(kind)]);
    const auto against = spread_of(ratio);
    std::printf("  %-34s %7.0f pages/s (median; %.0f-%.0f), against none %.3f (%.3f-%.3f)\n", kinds[kind],
                pages_per_s.median, pages_per_s.min, pages_per_s.max, against.median, against.min, against.max);
  }
  return 0;
}

std::string self_path() {
  char buffer[4096];
  const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// The environment of a desktop: every proxy variable cleared first.
std::vector<std::string> desktop_env(const std::vector<std::string>& settings) {
  std::vector<std::string> env = {"/usr/bin/env"};
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    env.push_back("-u");
    env.push_back(name);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argv[0]);
  if (argc >= 2 && std::string(argv[1]) == "--questions") return measure_questions();
  if (argc >= 4 && std::string(argv[1]) == "--crawls")
    return measure_crawls(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));

  const std::size_t pages = argc >= 2 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
  const std::string self = self_path();

  tovarin::test::ScriptedServer pac;
  pac.add_page("/proxy.pac",
               "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128; DIRECT\"; }\n");
  pac.add_page("/direct.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
  tovarin::test::TempDir gnome_manual, gnome_pac, gnome_direct_pac, kde_manual, kde_pac;
  gnome_manual.write("glib-2.0/settings/keyfile",
                     "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n");
  gnome_pac.write("glib-2.0/settings/keyfile",
                  "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url("/proxy.pac") + "'\n");
  gnome_direct_pac.write("glib-2.0/settings/keyfile",
                         "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url("/direct.pac") + "'\n");
  kde_manual.write("kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 3128\n");
  kde_pac.write("kioslaverc", "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac.url("/proxy.pac") + "\n");
  auto gnome = [](const tovarin::test::TempDir& dir) {
    return desktop_env({"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + dir.path().string(), "DESKTOP_SESSION=gnome"});
  };
  auto kde = [](const tovarin::test::TempDir& dir) {
    return desktop_env({"KDE_FULL_SESSION=true", "XDG_CONFIG_HOME=" + dir.path().string()});
  };
  const struct {
    const char* name;
    std::vector<std::string> env;
  } settings[] = {
      {"environment (http_proxy)", desktop_env({"http_proxy=http://127.0.0.1:3128"})},
      {"GNOME manual", gnome(gnome_manual)},
      {"GNOME PAC", gnome(gnome_pac)},
      {"KDE manual", kde(kde_manual)},
      {"KDE PAC", kde(kde_pac)},
  };
  std::printf("Questions to Qt's system proxy (libproxy), per setting:\n");
  for (const auto& setting : settings) {
    std::vector<std::string> argv_child = setting.env;
    argv_child.insert(argv_child.end(), {self, "--questions"});
    const tovarin::test::ChildResult result = tovarin::test::run_child(argv_child, 300s);
    std::printf("  %-26s %s", setting.name, result.exit_code == 0 ? result.out.c_str() : "failed\n");
    if (result.exit_code != 0) std::fprintf(stderr, "%s\n", result.err.c_str());
  }
  std::printf("A crawl of %zu pages on loopback under GNOME's PAC setting (DIRECT), %d rounds:\n", pages, rounds);
  std::vector<std::string> argv_child = gnome(gnome_direct_pac);
  argv_child.insert(argv_child.end(), {self, "--crawls", std::to_string(pages), std::to_string(rounds)});
  const tovarin::test::ChildResult crawls = tovarin::test::run_child(argv_child, 1800s);
  std::printf("%s", crawls.out.c_str());
  if (crawls.exit_code != 0) {
    std::fprintf(stderr, "the crawls failed: %s\n", crawls.err.c_str());
    return 1;
  }
  return 0;
}
