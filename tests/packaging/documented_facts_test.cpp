// The facts the documents repeat, held to the one place in the code that
// says each: tovarin-crawl's exit statuses (tools/tovarin-crawl/
// exit_status.h), the report's error words and outcomes (engine/
// page_result.h, engine/visit_observer.h) and the bounds of --parallel
// (engine/fetch_limits.h), in the README and the manual page of
// tovarin-crawl, in English and in Chinese, and in the English help.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/fetch_limits.h"
#include "engine/page_result.h"
#include "engine/visit_observer.h"
#include "tests/support/temp_dir.h"
#include "tools/tovarin-crawl/exit_status.h"

namespace tovarin::test {
namespace {

using Words = std::set<std::string>;

std::string source_file(const std::string& relative) {
  return read_file(std::string(TOVARIN_SOURCE_DIR) + "/" + relative);
}

// The text's lines joined by spaces: a sentence broken over lines reads as one.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The text from `from` to the first `to` after it (both included); empty
// when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(to, start + from.size());
  if (end == std::string::npos) return {};
  return text.substr(start, end + to.size() - start);
}

Words matches(const std::string& text, const std::regex& pattern, int group = 1) {
  Words out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[group].str());
  }
  return out;
}

// The manual page's lines from the tag line `tag` (".B error") to the next
// ".TP": the words set in bold (".B word" and ".BR word ,").
Words bold_words_of_item(const std::string& page, const std::string& tag) {
  const std::string item = between(page, "\n" + tag + "\n", "\n.TP\n");
  static const std::regex bold(R"(\n\.BR? ([a-z_]+))");
  Words words = matches(item, bold);
  words.erase(tag.substr(3));  // the tag's own word
  return words;
}

// A README table row "| `field` | ... |": its words in backquotes.
Words quoted_words_of_row(const std::string& readme, const std::string& field) {
  const std::string row = between(readme, "\n| `" + field + "` |", "\n");
  static const std::regex quoted("`([a-z_]+)`");
  Words words = matches(row, quoted);
  words.erase(field);
  return words;
}

Words error_words() {
  Words words;
  for (std::size_t e = 1; e < kFetchErrorCount; ++e) {
    words.insert(std::string(fetch_error_word(static_cast<FetchError>(e))));
  }
  return words;
}

Words outcome_words() {
  Words words;
  for (std::size_t o = 0; o < kVisitOutcomeCount; ++o) {
    words.insert(std::string(visit_outcome_word(static_cast<VisitOutcome>(o))));
  }
  return words;
}

Words exit_statuses() {
  Words statuses;
  for (const crawl_tool::ExitStatus status : crawl_tool::kExitStatuses) {
    statuses.insert(std::to_string(crawl_tool::code(status)));
  }
  return statuses;
}

TEST(DocumentedFacts, ExitStatusesOfTovarinCrawl) {
  // The manual pages: each status a tagged paragraph of its section.
  static const std::regex tag(R"(\n\.TP\n\.B ([0-9]+)\n)");
  EXPECT_EQ(matches(between(source_file("packaging/tovarin-crawl.1.in"), ".SH EXIT STATUS", ".SH "), tag),
            exit_statuses());
  EXPECT_EQ(matches(between(source_file("packaging/zh_CN/tovarin-crawl.1.in"), ".SH 退出状态", ".SH "), tag),
            exit_statuses());
  // The READMEs and the help: one sentence each.
  static const std::regex english(R"(([0-9]+) (after|when|for|on) )");
  EXPECT_EQ(matches(between(one_line(source_file("README.md")), "Exit status:", "after Ctrl-C."), english),
            exit_statuses());
  EXPECT_EQ(matches(between(one_line(source_file("tests/tools/data/help.en.txt")), "Exit status:", "interrupted."),
                    english),
            exit_statuses());
  static const std::regex chinese("为 ([0-9]+)");
  EXPECT_EQ(matches(between(source_file("README.zh-CN.md"), "退出状态：", "。"), chinese), exit_statuses());
}

TEST(DocumentedFacts, ErrorWordsAndOutcomesOfTheReport) {
  for (const char* page : {"packaging/tovarin-crawl.1.in", "packaging/zh_CN/tovarin-crawl.1.in"}) {
    SCOPED_TRACE(page);
    const std::string text = source_file(page);
    Words errors = bold_words_of_item(text, ".B error");
    errors.erase("null");
    EXPECT_EQ(errors, error_words());
    Words outcomes = bold_words_of_item(text, ".B outcome");
    outcomes.erase("http");  // "does not begin with http"
    EXPECT_EQ(outcomes, outcome_words());
  }
  for (const char* readme : {"README.md", "README.zh-CN.md"}) {
    SCOPED_TRACE(readme);
    const std::string text = source_file(readme);
    Words errors = quoted_words_of_row(text, "error");
    errors.erase("null");
    EXPECT_EQ(errors, error_words());
    EXPECT_EQ(quoted_words_of_row(text, "outcome"), outcome_words());
  }
}

TEST(DocumentedFacts, BoundsOfParallel) {
  const std::string most = std::to_string(kMaxTransfers);
  const std::string near = std::to_string(kDefaultTransfers);
  const std::string far = std::to_string(kFarTransfers);
  const struct {
    const char* file;
    std::string says;
  } facts[] = {
      {"README.md", "`--parallel N` (1 to " + most + "; without it " + near + ", or " + far + " on a far server"},
      {"README.zh-CN.md", "`--parallel N`（1 到 " + most + "；不给时为 " + near + "，远端服务器上为 " + far},
      {"packaging/tovarin-crawl.1.in", "to " + most + ".\nWithout this option, as the window fetches: " + near +
                                           ", or " + far + " on a far server"},
      {"packaging/zh_CN/tovarin-crawl.1.in",
       "到 " + most + "。\n不给此选项时与窗口的抓取方式相同：" + near + " 个，\n在远端服务器上为 " + far + " 个。"},
  };
  for (const auto& fact : facts) {
    EXPECT_NE(source_file(fact.file).find(fact.says), std::string::npos) << fact.file << " does not say: " << fact.says;
  }
}

}  // namespace
}  // namespace tovarin::test
