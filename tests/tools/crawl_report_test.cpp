// tovarin-crawl --report, run as a real process: a site on the scripted
// server whose links lead to every outcome of a visit and every kind of
// failed fetch, crawled one page at a time, side by side and without a
// report; and listings or reports that cannot be written.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/crawl_walk.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

ChildResult run_crawl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOVARIN_CRAWL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, 120s);
}

// `content` padded with spaces to `length` bytes: the crawl tells pages
// apart by their length alone.
std::string padded(std::string content, std::size_t length) {
  content.resize(std::max(length, content.size()), ' ');
  return content;
}

// One visit's report line as expected, its message and time left open.
struct ExpectedVisit {
  std::string address;
  std::optional<std::string> parent;
  int depth;
  std::string outcome;
  std::optional<int> status = std::nullopt;
  std::string error = {};  // the word; empty for null
  std::vector<std::string> redirections = {};
  std::optional<std::size_t> bytes = std::nullopt;  // null: nothing fetched
};

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  out += text;
  out += '"';
}

std::string expected_line(const ExpectedVisit& v) {
  std::string line = "{\"address\":";
  append_quoted(line, v.address);
  line += ",\"parent\":";
  if (v.parent) {
    append_quoted(line, *v.parent);
  } else {
    line += "null";
  }
  line += ",\"depth\":";
  line += std::to_string(v.depth);
  line += ",\"outcome\":";
  append_quoted(line, v.outcome);
  line += ",\"status\":";
  line += v.status ? std::to_string(*v.status) : std::string("null");
  line += ",\"error\":";
  if (v.error.empty()) {
    line += "null";
  } else {
    line += "{\"word\":";
    append_quoted(line, v.error);
    line += ",\"message\":M}";
  }
  line += ",\"redirections\":[";
  for (std::size_t i = 0; i < v.redirections.size(); ++i) {
    if (i > 0) line += ',';
    append_quoted(line, v.redirections[i]);
  }
  line += "],\"bytes\":";
  if (v.bytes) {
    line += std::to_string(*v.bytes);
    line += ",\"seconds\":S}";
  } else {
    line += "null,\"seconds\":null}";
  }
  return line;
}

// The report's lines with every error message (never empty) replaced by M
// and every time (a number) by S.
std::vector<std::string> normalised_report(const std::string& report) {
  static const std::regex message(R"re("message":"(?:[^"\\]|\\.)+")re");
  static const std::regex seconds(R"re("seconds":[0-9]+\.[0-9]{6})re");
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(report)) {
    lines.push_back(std::regex_replace(std::regex_replace(line, message, "\"message\":M"), seconds, "\"seconds\":S"));
  }
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CrawlReport, EveryVisitInOrderTheSameSideBySideAndTheCrawlUnchanged) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  const std::string h = std::string("http://") + kReportSiteHost;
  const std::string refused = std::string("http://") + kReportRefusedHost;
  // nginx over TLS with a certificate of the tests' own authority, which
  // the crawl does not trust.
  TestCertificateAuthority ca;
  TempDir tls_root;
  write_site(tls_root.path(), {{"/page.html", "never read"}});
  const IssuedCertificate certificate = ca.issue("report", {}, {kReportTlsHost});
  NginxServer tls(tls_root.path(), kReportTlsHost,
                  {.tls_cert_file = certificate.cert_file, .tls_key_file = certificate.key_file});
  const std::string untrusted = tls.https_url("/page.html");

  const std::string index = padded("<a href=\"" + h + "/ok.html\">ok</a>\n"
                                   "<a href=\"" + h + "/missing.html\">a 404 with a body</a>\n"
                                   "<a href=\"" + h + "/error.html\">an empty 500</a>\n"
                                   "<a href=\"" + h + "/chain1\">two redirections</a>\n"
                                   "<a href=\"" + h + "/loop\">a loop of redirections</a>\n"
                                   "<a href=\"" + refused + "/\">nothing listens</a>\n"
                                   "<a href=\"http://nosuchhost.invalid/\">no such name</a>\n"
                                   "<a href=\"" + h + "/tls\">to a bad certificate</a>\n"
                                   "<a href=\"" + h + "/files/setup.exe\">a download</a>\n"
                                   "<a href=\"" + h + "/ok.html/\">the same address</a>\n"
                                   "<a href=\"" + h + "/same.html\">the same length</a>\n"
                                   "<a href=\"./rel.html\">no http prefix</a>\n",
                                   1200);
  const std::string ok = padded("<a href=\"" + h + "/leaf.html\">leaf</a>", 400);
  const std::string same = padded("the length of ok.html", ok.size());
  const std::string leaf = padded("<a href=\"" + h + "/deeper.html\">beyond the depth</a>", 417);
  const std::string missing = padded("not found", 434);
  const std::string final_page = padded("the end of the chain", 451);

  ScriptedServer site(kReportSiteHost, 80);
  site.add_page("/", index);
  site.add_page("/ok.html", ok);
  site.add_page("/same.html", same);
  site.add_page("/leaf.html", leaf);
  site.add_raw("/missing.html", ScriptedServer::response(404, missing));
  site.add_raw("/error.html", ScriptedServer::response(500, ""));
  site.add_redirect("/chain1", h + "/chain2");
  site.add_redirect("/chain2", "/final.html", 301);
  site.add_page("/final.html", final_page);
  site.add_redirect("/loop", "/loop");
  site.add_redirect("/tls", untrusted);

  // Every address that passes the prefix test has an address key of its own.
  std::set<std::int32_t> keys;
  for (const std::string& a : {h, h + "/ok.html", h + "/leaf.html", h + "/missing.html", h + "/error.html",
                               h + "/chain1", h + "/loop", refused, std::string("http://nosuchhost.invalid"),
                               h + "/tls", h + "/files/setup.exe", h + "/same.html"}) {
    EXPECT_TRUE(keys.insert(address_key(a)).second) << "key clash: " << a;
  }

  const std::vector<std::string> loop(20, h + "/loop");
  const std::vector<ExpectedVisit> visits = {
      {h, std::nullopt, 0, "listed", 200, "", {}, index.size()},
      {h + "/ok.html", h, 1, "listed", 200, "", {}, ok.size()},
      {h + "/leaf.html", h + "/ok.html", 2, "listed", 200, "", {}, leaf.size()},
      {h + "/deeper.html", h + "/leaf.html", 3, "beyond_depth"},
      {h + "/missing.html", h, 1, "listed", 404, "", {}, missing.size()},
      {h + "/error.html", h, 1, "empty", 500, "", {}, 0},
      {h + "/chain1", h, 1, "listed", 200, "", {h + "/chain2", h + "/final.html"}, final_page.size()},
      {h + "/loop", h, 1, "empty", 302, "too_many_redirections", loop, 0},
      {refused, h, 1, "empty", std::nullopt, "refused", {}, 0},
      {"http://nosuchhost.invalid", h, 1, "empty", std::nullopt, "dns", {}, 0},
      {h + "/tls", h, 1, "empty", std::nullopt, "tls", {untrusted}, 0},
      {h + "/files/setup.exe", h, 1, "download"},
      {h + "/ok.html", h, 1, "duplicate_address"},
      {h + "/same.html", h, 1, "duplicate_content", 200, "", {}, same.size()},
      {"./rel.html", h, 1, "not_http"},
  };
  std::vector<std::string> expected_report;
  for (const ExpectedVisit& v : visits) expected_report.push_back(expected_line(v));
  const std::string counters = "有效：6 总共：16\n";
  const std::string summary =
      "visits by outcome: listed 5, download 1, beyond_depth 1, not_http 1, duplicate_address 1, "
      "duplicate_content 1, empty 5, stopped 0\n"
      "fetches by status: 2xx 5, 3xx 1, 4xx 1, 5xx 1, none 3\n"
      "fetches by error: dns 1, refused 1, tls 1, too_many_redirections 1, none 7\n";
  const std::string listing = h + "\n" + h + "/ok.html\n" + h + "/leaf.html\n" + h + "/missing.html\n" + h +
                              "/chain1\n" + h + "/files/setup.exe\n";

  struct Run {
    std::vector<std::string> options;
    bool reported;
    const char* why;
  };
  TempDir dir;
  const std::string report_file = (dir.path() / "report.jsonl").string();
  std::optional<std::vector<std::string>> first_requests;
  for (const Run& run : {Run{{"--parallel", "1"}, false, "one at a time, no report"},
                         Run{{"--parallel", "1", "--report", report_file}, true, "one at a time"},
                         Run{{"--parallel=8", "--report=" + report_file}, true, "side by side"},
                         Run{{"--parallel", "8", "--report", "-"}, true, "side by side, on standard error"},
                         Run{{"--parallel", "8"}, false, "side by side, no report"}}) {
    SCOPED_TRACE(run.why);
    std::filesystem::remove(report_file);
    const std::size_t mark = site.request_count();
    std::vector<std::string> args = run.options;
    args.insert(args.end(), {h + "/", "2"});
    const ChildResult r = run_crawl(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, listing);

    // Every request, each as often, whether reported or not.
    std::vector<std::string> targets = site.request_targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(mark));
    if (!first_requests) {
      first_requests = sorted(targets);
      // The loop: the first request and 20 redirections.
      EXPECT_EQ(std::count(targets.begin(), targets.end(), "/loop"), 21);
    } else {
      EXPECT_EQ(sorted(targets), *first_requests);
    }

    if (!run.reported) {
      EXPECT_EQ(r.err, counters);
      continue;
    }
    std::string report;
    std::string err = r.err;
    if (run.options.back() == "-") {
      // The report's lines come first on standard error, then the counters.
      const std::size_t at = err.find(counters);
      ASSERT_NE(at, std::string::npos) << err;
      report = err.substr(0, at);
      err = err.substr(at);
    } else {
      report = read_file(report_file);
    }
    EXPECT_EQ(err, counters + summary);
    EXPECT_EQ(normalised_report(report), expected_report);
  }
}

// Ctrl-C during a fetch: the fetch ends cut short, and the visit that counts
// itself next is the last of the report, stopped before its tests.
TEST(CrawlReport, AStoppedCrawlReportsTheFetchCutShortAndTheVisitStopped) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  const std::string h = std::string("http://") + kReportStopHost;
  ScriptedServer site(kReportStopHost, 80);
  const std::string index = "<a href=\"" + h + "/slow.html\">slow</a> <a href=\"" + h + "/after.html\">after</a>";
  site.add_page("/", index);
  site.add_fault("/slow.html", ServerReply{ServerReply::Kind::kNeverAnswer, "", 0, {}});
  TempDir dir;
  const std::string report_file = (dir.path() / "report.jsonl").string();

  ChildProcess crawl({TOVARIN_CRAWL_BINARY, "--parallel", "1", "--report", report_file, h + "/"});
  ASSERT_TRUE(site.wait_for_requests(2, 30s));
  crawl.send_signal(SIGINT);
  const ChildResult r = crawl.finish(20s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(normalised_report(read_file(report_file)),
            (std::vector<std::string>{
                expected_line({h, std::nullopt, 0, "listed", 200, "", {}, index.size()}),
                expected_line({h + "/slow.html", h, 1, "empty", std::nullopt, "cut_short", {}, 0}),
                expected_line({h + "/after.html", h, 1, "stopped"}),
            }));
  EXPECT_NE(r.err.find("visits by outcome: listed 1, download 0, beyond_depth 0, not_http 0, duplicate_address 0, "
                       "duplicate_content 0, empty 1, stopped 1\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(site.request_targets(), (std::vector<std::string>{"/", "/slow.html"}));
}

// Ctrl-C while a page has sent part of its body and stalls: whichever
// thread fetched it, the fetch is reported cut short, its partial body kept.
// Side by side, the stop shuts the transfer's connection down from the
// crawl's thread, which libcurl reads as the ordinary end of an HTTP/1.0
// body: the stop, not libcurl's code, decides. And a page that never answers
// is cut short as well.
TEST(CrawlReport, AStopCutsShortTheFetchInProgressInEveryMode) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  const std::string partial = "the first part of a page";
  struct Fault {
    const char* name;
    ServerReply reply;
    std::string outcome;
    std::optional<int> status;
    std::size_t bytes;
  };
  const Fault faults[] = {
      {"stalled mid-body",
       ServerReply{ServerReply::Kind::kDrip, head + partial + " and the rest", head.size() + partial.size(), 60s, 0ms},
       "listed", 200, partial.size()},
      {"never answered", ServerReply{ServerReply::Kind::kNeverAnswer, "", 0, 0ms, 0ms}, "empty", std::nullopt, 0},
  };
  for (const Fault& fault : faults) {
    for (const char* parallel : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string(fault.name) + ", --parallel " + parallel);
      const std::string h = std::string("http://") + kReportStopModesHost;
      ScriptedServer site(kReportStopModesHost, 80);
      const std::string index = "<a href=\"" + h + "/slow.html\">slow</a> <a href=\"" + h + "/after.html\">after</a>";
      site.add_page("/", index);
      site.add_fault("/slow.html", fault.reply);
      site.add_page("/after.html", "after");
      TempDir dir;
      const std::string report_file = (dir.path() / "report.jsonl").string();

      ChildProcess crawl({TOVARIN_CRAWL_BINARY, "--parallel", parallel, "--report", report_file, h + "/", "1"});
      ASSERT_TRUE(site.wait_for_requests(2, 30s));
      // Time for the part of the body to reach the command (a wait, not an
      // assertion on time).
      std::this_thread::sleep_for(1s);
      crawl.send_signal(SIGINT);
      const ChildResult r = crawl.finish(20s);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 130) << r.err;
      const std::vector<std::string> lines = normalised_report(read_file(report_file));
      ASSERT_GE(lines.size(), 2u) << read_file(report_file);
      EXPECT_EQ(lines[0], expected_line({h, std::nullopt, 0, "listed", 200, "", {}, index.size()}));
      EXPECT_EQ(lines[1], expected_line({h + "/slow.html", h, 1, fault.outcome, fault.status, "cut_short", {},
                                         fault.bytes}));
    }
  }
}

// A listing that cannot be written is an error, as in coreutils: a full
// disk gets a message and status 1, and the crawl stops there. A closed
// pipe ends the crawl without a word: by SIGPIPE, or, where SIGPIPE is
// ignored, with status 1.
TEST(CrawlReport, AListingThatCannotBeWrittenFailsTheCommand) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  const std::string h = std::string("http://") + kReportWriteHost;
  ScriptedServer site(kReportWriteHost, 80);
  std::string index;
  for (int i = 0; i < 20; ++i) index += "<a href=\"" + h + "/p" + std::to_string(i) + ".html\">p</a>\n";
  site.add_page("/", index);
  for (int i = 0; i < 20; ++i) {
    site.add_page("/p" + std::to_string(i) + ".html", std::string(100 + static_cast<std::size_t>(i), 'x'));
  }

  struct Case {
    std::string shell;  // runs the command as "$0" "$@"
    std::string status;
    std::string message;
    const char* why;
  };
  const std::vector<Case> cases = {
      {R"("$0" "$@" > /dev/full; echo "status $?")", "status 1",
       "tovarin-crawl: write error: No space left on device\n", "a full disk"},
      {R"({ "$0" "$@"; echo "status $?" >&2; } | true; sleep 0)", "status 141", "", "a closed pipe"},
      {R"(trap '' PIPE; { "$0" "$@"; echo "status $?" >&2; } | true; sleep 0)", "status 1", "",
       "a closed pipe, SIGPIPE ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t mark = site.request_count();
    const ChildResult r = run_child({"/bin/sh", "-c", c.shell, TOVARIN_CRAWL_BINARY, "--parallel", "1", h + "/"}, 60s);
    ASSERT_FALSE(r.timed_out);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.status + "\n"), std::string::npos) << all;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // Nothing more is fetched once the listing cannot be written.
      EXPECT_EQ(site.request_count() - mark, 1u);
    } else {
      EXPECT_EQ(r.err.find("write error"), std::string::npos) << r.err;
    }
  }
}

// A report file that cannot be opened fails the command before anything is
// fetched, with status 2.
TEST(CrawlReport, AReportFileThatCannotBeOpenedFailsUpFront) {
  ScriptedServer site;
  site.add_page("/", "never fetched");
  TempDir dir;
  struct Case {
    std::string file;
    std::string reason;
  };
  for (const Case& c : {Case{(dir.path() / "no" / "such" / "dir.jsonl").string(), "No such file or directory"},
                        Case{dir.path().string(), "Is a directory"}}) {
    SCOPED_TRACE(c.file);
    const ChildResult r = run_crawl({"--report", c.file, site.url("/")});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovarin-crawl: cannot open report file '" + c.file + "': " + c.reason + "\n");
  }
  EXPECT_EQ(site.request_count(), 0u);
}

}  // namespace
}  // namespace tovarin::test
