// tovarin-crawl in the locales of its users, run as a real process: in C and
// C.UTF-8 it speaks English, byte for byte the text it has always printed;
// in zh_CN.UTF-8 Simplified Chinese from its catalogue beside the program in
// the build tree, and in zh_CN.GBK the same in GBK. What scripts read (the
// listed addresses and the counters line) is the same in every locale.

#include <locale.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/encoding.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/tovarin-crawl/command_line.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChinese = "zh_CN.UTF-8";
constexpr const char* kChineseGbk = "zh_CN.GBK";
const std::vector<std::string> kEnglishLocales = {"C", "C.UTF-8"};

// The command with only LC_ALL choosing its language (LANGUAGE, which would
// win over it, emptied).
ChildResult run_in_locale(const std::string& locale, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "LANGUAGE=", "LC_ALL=" + locale, TOVARIN_CRAWL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, 60s);
}

bool locale_installed(const char* name) {
  const locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (l == static_cast<locale_t>(nullptr)) return false;
  freelocale(l);
  return true;
}

#define TOVARIN_REQUIRE_LOCALE(name) \
  ASSERT_TRUE(locale_installed(name)) << (name) << " is not installed; tools/setup.sh generates it"
#define TOVARIN_REQUIRE_CHINESE_LOCALE() TOVARIN_REQUIRE_LOCALE(kChinese)

TEST(CrawlCommandLocale, HelpIsTodaysEnglishInCAndChineseInZhCn) {
  const std::string english = read_file(TOVARIN_ENGLISH_HELP);
  for (const std::string& locale : kEnglishLocales) {
    const ChildResult r = run_in_locale(locale, {"--help"});
    EXPECT_EQ(r.exit_code, 0) << locale;
    EXPECT_EQ(r.out, english) << locale;
    EXPECT_EQ(r.err, "") << locale;
  }

  TOVARIN_REQUIRE_CHINESE_LOCALE();
  const ChildResult r = run_in_locale(kChinese, {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> chinese = lines_of(r.out);
  ASSERT_FALSE(chinese.empty());
  const std::vector<std::string> english_lines = lines_of(english);
  // The usage line with the synopsis as it is, the options in their column.
  EXPECT_EQ(chinese[0], "用法：" + english_lines[0].substr(english_lines[0].find("tovarin-crawl")));
  for (const char* option : {"  --parallel N  ", "  -h, --help    ", "  --            "}) {
    bool found = false;
    for (const std::string& line : chinese) found = found || line.rfind(option, 0) == 0;
    EXPECT_TRUE(found) << "no option line starting with '" << option << "'";
  }
  // As many paragraphs as in English, and no English sentence shows through.
  EXPECT_EQ(std::count(chinese.begin(), chinese.end(), ""), std::count(english_lines.begin(), english_lines.end(), ""))
      << r.out;
  for (std::size_t i = 1; i < english_lines.size(); ++i) {
    const std::string& line = english_lines[i];
    if (line.size() > 20) {
      EXPECT_EQ(r.out.find(line.substr(16)), std::string::npos) << "untranslated: " << line;
    }
  }
  EXPECT_NE(r.out.find("有效：(列出的条数) 总共：(访问次数)"), std::string::npos) << r.out;
}

TEST(CrawlCommandLocale, UsageErrorsInEveryLocale) {
  TOVARIN_REQUIRE_CHINESE_LOCALE();
  const std::string usage = " " + std::string(crawl_tool::kSynopsis) + "\n";
  const std::string english_tail = "Usage: tovarin-crawl" + usage + "Try 'tovarin-crawl --help' for more information.\n";
  const std::string chinese_tail = "用法：tovarin-crawl" + usage + "请尝试执行“tovarin-crawl --help”来获取更多信息。\n";
  struct Case {
    std::vector<std::string> args;
    const char* english;
    const char* chinese;
  };
  const std::vector<Case> cases = {
      {{}, "missing start address", "缺少起始地址"},
      {{"--parallel", "0", "x"}, "invalid --parallel value '0' (expected 1 to 16)", "无效的 --parallel 值“0”（应为 1 到 16）"},
      {{"--parallel=多", "x"}, "invalid --parallel value '多' (expected 1 to 16)", "无效的 --parallel 值“多”（应为 1 到 16）"},
      {{"x", "--parallel"}, "option '--parallel' needs a value", "选项“--parallel”需要一个值"},
      {{"x", "--report="}, "option '--report' needs a file name", "选项“--report”需要一个文件名"},
      {{"--深度", "x"}, "unknown option '--深度'", "未知选项“--深度”"},
      {{"x", "1", "2"},
       "too many arguments (expected ADDRESS and at most one DEPTH)",
       "参数过多（应为 ADDRESS，至多再加一个 DEPTH）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    for (const std::string& locale : kEnglishLocales) {
      const ChildResult r = run_in_locale(locale, c.args);
      EXPECT_EQ(r.exit_code, 2) << locale;
      EXPECT_EQ(r.out, "") << locale;
      EXPECT_EQ(r.err, std::string("tovarin-crawl: ") + c.english + "\n" + english_tail) << locale;
    }
    const ChildResult r = run_in_locale(kChinese, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("tovarin-crawl: ") + c.chinese + "\n" + chinese_tail);
  }
}

// A page, a page it links to and a download; then a Chinese address given on
// the command line (GBK on the way, a 404 page listed all the same): the
// addresses (UTF-8) and the counters line are the same bytes in every locale.
TEST(CrawlCommandLocale, ListedAddressesAndCountersLineAreTheSameInEveryLocale) {
  TOVARIN_REQUIRE_CHINESE_LOCALE();
  ScriptedServer server;
  // Pages of lengths of their own, since the crawl tells pages apart by
  // length; links cannot carry a port, so they go on from the start address.
  server.add_page("/", "<a href=\"/b\">b</a>\n<a href=\"/setup.zip\">download</a>\n" + std::string(400, ' '));
  server.add_page("/b", "page b" + std::string(500, ' '));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{server.url("/"), "1"},
       server.url("") + "\n" + server.url("/b") + "\n" + server.url("/setup.zip") + "\n",
       "有效：3 总共：4\n"},
      {{server.url("/中文"), "0"}, server.url("/中文") + "\n", "有效：1 总共：2\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& locale : {std::string("C"), std::string("C.UTF-8"), std::string(kChinese)}) {
      SCOPED_TRACE(locale + " " + c.args[0]);
      const ChildResult r = run_in_locale(locale, c.args);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A GBK terminal reads the messages in GBK, as every GNU program writes them
// there; the counters line stays the UTF-8 bytes scripts read everywhere.
TEST(CrawlCommandLocale, MessagesFollowTheCharacterSetOfTheLocale) {
  TOVARIN_REQUIRE_CHINESE_LOCALE();
  TOVARIN_REQUIRE_LOCALE(kChineseGbk);
  const ChildResult utf8 = run_in_locale(kChinese, {"--help"});
  const ChildResult gbk = run_in_locale(kChineseGbk, {"--help"});
  EXPECT_EQ(gbk.exit_code, 0);
  EXPECT_EQ(gbk.out, utf8_to_gbk(utf8.out));
  EXPECT_NE(gbk.out, utf8.out);
  const ChildResult error = run_in_locale(kChineseGbk, {"--parallel", "0", "x"});
  EXPECT_EQ(error.exit_code, 2);
  EXPECT_EQ(error.err, utf8_to_gbk(run_in_locale(kChinese, {"--parallel", "0", "x"}).err));
  // The counters line, then why nothing was listed, in the locale's own
  // character set.
  const ChildResult crawl = run_in_locale(kChineseGbk, {"", "0"});
  EXPECT_EQ(crawl.err, "有效：0 总共：2\n" + utf8_to_gbk("tovarin-crawl: 什么也没有列出：“”不是 http 地址\n"));
}

}  // namespace
}  // namespace tovarin::test
