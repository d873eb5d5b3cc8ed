// One very large page: how fast tovarin-crawl gets through it beyond the bare
// transfer, and how much memory it takes for it.
//
//   big_page_bench [MIB] [LINKS] [ROUNDS]     (defaults: 40 MiB, 250,000 links, 7 rounds)
//
// A generated GBK page of MIB MiB holding LINKS links of the form
// href="/x....html" between Chinese text is served by a local nginx on port
// 80 of a loopback address (needs root). Each round times, in alternating
// order, `tovarin-crawl http://HOST/big.html 0` (the page fetched, its links
// found, each target visited once and stopped at the depth test) and the
// bare transfer of the same page by `curl -s -o /dev/null`. Per round and as
// min/median/max over the rounds it prints:
//   - the extraction rate, page bytes / (t_tovarin - t_curl), in MB/s
//     (1 MB = 10^6 bytes): what tovarin-crawl spends beyond the transfer;
//   - t_curl / t_tovarin;
//   - tovarin-crawl's peak memory (max RSS, by GNU time) in MiB, as a
//     multiple of the page, and its part above the program's base peak
//     (tovarin-crawl on a tiny page) as a multiple of the page.
// Both programs run under GNU time, so that each carries the same wrapper.
// Every tovarin-crawl run must end with the counters 有效：1 总共：LINKS+2.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "bench/peak_memory.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::MeasuredRun;
using tovarin::bench::seconds;

constexpr const char* kHost = "127.0.84.251";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr double kMiB = 1024.0 * 1024.0;

// A page of about `bytes` bytes with `links` links, each in a list item
// followed by Chinese text (GBK, every byte 0xA1 or above) up to an equal
// share of the page.
std::string make_big_page(std::size_t bytes, std::size_t links) {
  static const char* const chinese[] = {
      "\xD6\xD0\xB9\xFA",                  // 中国
      "\xD0\xC2\xCE\xC5",                  // 新闻
      "\xCA\xD7\xD2\xB3",                  // 首页
      "\xC1\xAA\xCF\xB5\xCE\xD2\xC3\xC7",  // 联系我们
      "\xBE\xAD\xBC\xC3\xB7\xA2\xD5\xB9",  // 经济发展
      "\xA1\xA3",                          // 。
      "\xA3\xAC",                          // ，
  };
  std::mt19937 rng(20240611);
  const std::string head =
      "<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>\xB4\xF3\xD2\xB3\xC3\xE6</title></head><body><ul>\n";
  const std::string tail = "</ul></body></html>\n";
  const std::size_t share = (bytes - head.size() - tail.size()) / links;
  std::string page;
  page.reserve(bytes + 256);
  page += head;
  for (std::size_t i = 0; i < links; ++i) {
    const std::size_t unit_end = page.size() + share;
    page += "<li><a href=\"/x" + std::to_string(i) + ".html\" class=\"item\">";
    page += chinese[rng() % 5];
    page += "</a><span>";
    const std::string close = "</span></li>\n";
    while (page.size() + close.size() + 8 <= unit_end) page += chinese[rng() % (sizeof chinese / sizeof *chinese)];
    while (page.size() + close.size() < unit_end) page += ' ';
    page += close;
  }
  page += tail;
  return page;
}

// The number after `label` in tovarin-crawl's closing counters; -1 if absent.
long counter_after(const std::string& err, const std::string& label) {
  const std::size_t at = err.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtol(err.c_str() + at + label.size(), nullptr, 10);
}

// A summary line of the figures of every round.
void print_spread(const char* what, const std::vector<double>& figures, const char* unit) {
  tovarin::bench::print_spread(what, 34, tovarin::bench::spread_of(figures), "%9.2f", unit);
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 40;
  const long links = argc > 2 ? std::atol(argv[2]) : 250000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  if (mib < 1 || mib > 60 || links < 1 || links > mib * 16384 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [MIB (1..60)] [LINKS (1..MIB*16384)] [ROUNDS]\n", argv[0]);
    return 2;
  }

  tovarin::test::TempDir root;
  const std::string page = make_big_page(static_cast<std::size_t>(mib) * 1024 * 1024, static_cast<std::size_t>(links));
  root.write("big.html", page);
  root.write("tiny.html", "<html><body><a href=\"/a.html\">a</a> <a href=\"/b.html\">b</a></body></html>\n");
  const double page_bytes = static_cast<double>(page.size());
  std::printf("page: %zu bytes (%.1f MiB), %ld links\n", page.size(), page_bytes / kMiB, links);

  tovarin::test::NginxServer nginx(root.path(), kHost, {.access_log = false});
  const std::string big_url = nginx.url("/big.html");
  const tovarin::bench::PeakMemoryRunner runner;
  const auto crawl = [&](const std::string& url) { return runner.run({TOVARIN_CRAWL_BINARY, url, "0"}, 600s); };
  const auto bare = [&] { return runner.run({kCurl, "-s", "-o", "/dev/null", big_url}, 600s); };
  bare();  // the page into the page cache

  // The program's own peak, with next to nothing to hold.
  std::vector<double> base_samples;
  for (int i = 0; i < 3; ++i) {
    base_samples.push_back(static_cast<double>(crawl(nginx.url("/tiny.html")).peak_kib) / 1024.0);
  }
  const double base_mib = tovarin::bench::median(base_samples);
  std::printf("base peak memory (tovarin-crawl on a tiny page): %.1f MiB\n\n", base_mib);

  std::vector<double> rates, ratios, peaks, multiples, above_base;
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    enum Client { kTovarin, kCurl };
    MeasuredRun measured_tovarin, measured_curl;
    for (std::size_t turn = 0; turn < 2; ++turn) {
      if (tovarin::bench::client_in_turn(round, turn, 2) == kTovarin) {
        measured_tovarin = crawl(big_url);
      } else {
        measured_curl = bare();
      }
    }
    const tovarin::test::ChildResult& tovarin_run = measured_tovarin.result;
    const tovarin::test::ChildResult& curl_run = measured_curl.result;
    const long valid = counter_after(tovarin_run.err, "有效：");
    const long total = counter_after(tovarin_run.err, "总共：");
    const bool ok = !tovarin_run.timed_out && tovarin_run.exit_code == 0 && valid == 1 && total == links + 2 &&
                    curl_run.exit_code == 0 && measured_tovarin.peak_kib > 0;
    all_ok = all_ok && ok;
    const double t_tovarin = seconds(tovarin_run.elapsed);
    const double t_curl = seconds(curl_run.elapsed);
    const double rate = t_tovarin > t_curl ? page_bytes / (t_tovarin - t_curl) / 1e6 : 0;
    const double peak = static_cast<double>(measured_tovarin.peak_kib) / 1024.0;
    rates.push_back(rate);
    ratios.push_back(t_curl / t_tovarin);
    peaks.push_back(peak);
    multiples.push_back(peak * kMiB / page_bytes);
    above_base.push_back((peak - base_mib) * kMiB / page_bytes);
    std::printf("round %d (%s first)  tovarin-crawl %.3f s  curl %.3f s  rate %8.1f MB/s  curl/tovarin %.3f  "
                "peak %.1f MiB = %.2f x page (%.2f x page above base)  counters %ld/%ld  %s\n",
                round, tovarin::bench::client_in_turn(round, 0, 2) == kTovarin ? "tovarin" : "curl", t_tovarin, t_curl, rate, t_curl / t_tovarin, peak,
                multiples.back(), above_base.back(), valid, total, ok ? "ok" : "WRONG");
    if (!ok) std::printf("  tovarin-crawl exit %d: %s\n  curl exit %d: %s\n", tovarin_run.exit_code,
                         tovarin_run.err.c_str(), curl_run.exit_code, curl_run.err.c_str());
  }

  std::printf("\n%d rounds, page %.1f MiB with %ld links:\n", rounds, page_bytes / kMiB, links);
  print_spread("extraction rate", rates, "MB/s beyond the transfer (goal >= 500)");
  print_spread("t_curl / t_tovarin", ratios, "");
  print_spread("tovarin-crawl peak memory", peaks, "MiB");
  print_spread("peak / page", multiples, "x");
  print_spread("(peak - base) / page", above_base, "x (goal <= 1.3)");
  std::printf("  base peak %.1f MiB\n", base_mib);
  if (!all_ok) std::printf("  WARNING: a run ended wrongly (see WRONG above)\n");
  return all_ok ? 0 : 1;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
