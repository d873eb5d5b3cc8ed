// The Chinese documents kept in step with the English ones, on what can be
// checked without reading the prose: a manual page and its Chinese page show
// the same synopsis, options, example commands and figures; each section of
// README.zh-CN.md names the English section it renders ("<!-- 英文：## X -->"
// for the whole section, "<!-- 英文节选：## X -->" for a part of it) and shows
// the same commands, options and figures (all of them, or only ones the
// English section shows).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tovarin::test {
namespace {

// Words with their counts: a figure said twice in one text and once in the
// other is a difference too.
using Words = std::multiset<std::string>;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers as written ("100,000", "1.3", "60"), leaving out digits that are
// part of a name ("wget2", "F10", "2N", "UTF-8").
Words figures(const std::string& text) {
  Words out;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i]) ||
        (i > 0 && (is_ascii_letter(text[i - 1]) || is_digit(text[i - 1]) || text[i - 1] == '-'))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() &&
           (is_digit(text[end]) ||
            ((text[end] == ',' || text[end] == '.') && end + 1 < text.size() && is_digit(text[end + 1])))) {
      ++end;
    }
    if (end == text.size() || !is_ascii_letter(text[end])) out.insert(text.substr(i, end - i));
    i = end;
  }
  return out;
}

Words matches(const std::string& text, const std::regex& pattern, int group) {
  Words out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[group].str());
  }
  return out;
}

std::string joined(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// `part` holds nothing that `whole` lacks; with `same`, they are equal.
void expect_in_step(const char* what, const Words& english, const Words& chinese, bool same) {
  Words missing_in_english;
  std::set_difference(chinese.begin(), chinese.end(), english.begin(), english.end(),
                      std::inserter(missing_in_english, missing_in_english.end()));
  EXPECT_TRUE(missing_in_english.empty()) << what << " only in the Chinese text: " << joined(missing_in_english);
  if (same) {
    Words missing_in_chinese;
    std::set_difference(english.begin(), english.end(), chinese.begin(), chinese.end(),
                        std::inserter(missing_in_chinese, missing_in_chinese.end()));
    EXPECT_TRUE(missing_in_chinese.empty()) << what << " only in the English text: " << joined(missing_in_chinese);
  }
}

// ---- manual pages

struct ManualPage {
  std::string text;                                // without comment lines and the .TH line
  std::map<std::string, std::string> sections;     // ".SH" title -> its lines
  std::vector<std::string> examples;               // each .EX ... .EE block
  std::vector<std::string> headings;               // ".SH X" and ".SS X" lines in order, unquoted
};

ManualPage read_manual_page(const std::string& path) {
  ManualPage page;
  std::string section;
  std::string example;
  bool in_example = false;
  for (const std::string& line : lines_of(read_file(path))) {
    if (line.rfind(".\\\"", 0) == 0 || line.rfind(".TH ", 0) == 0) continue;
    if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) {
      std::string heading = line;
      heading.erase(std::remove(heading.begin(), heading.end(), '"'), heading.end());
      page.headings.push_back(heading);
      if (line.rfind(".SH ", 0) == 0) {
        section = heading.substr(4);
        continue;
      }
    }
    page.text += line + "\n";
    page.sections[section] += line + "\n";
    if (line == ".EX") {
      in_example = true;
      example.clear();
    } else if (line == ".EE") {
      in_example = false;
      page.examples.push_back(example);
    } else if (in_example) {
      example += line + "\n";
    }
  }
  return page;
}

// "\-\-parallel", "\-h" as the pages write options.
Words options_of_page(const std::string& text) {
  static const std::regex option(R"((^|[ |\[("])((\\-\\-|\\-)[A-Za-z][A-Za-z0-9]*(\\-[A-Za-z0-9]+)*))");
  return matches(text, option, 2);
}

// "@PROJECT_VERSION@", "@TOVARIN_BUG_URL@": filled in at configure time, so a
// page without one is installed without the version or the address.
Words placeholders_of_page(const std::string& text) {
  static const std::regex placeholder("@[A-Z_]+@");
  return matches(text, placeholder, 0);
}

// The headings of a Chinese page, from the English ones: the usual names of
// the sections of a Chinese manual page, and this project's subsections.
std::string chinese_heading(const std::string& english) {
  static const std::map<std::string, std::string> names = {
      {".SH NAME", ".SH 名称"},           {".SH SYNOPSIS", ".SH 概述"},
      {".SH DESCRIPTION", ".SH 描述"},    {".SH OPTIONS", ".SH 选项"},
      {".SH OUTPUT", ".SH 输出"},         {".SH REPORT", ".SH 报告"},
      {".SH EXIT STATUS", ".SH 退出状态"}, {".SH ENVIRONMENT", ".SH 环境"},
      {".SH FILES", ".SH 文件"},          {".SH EXAMPLES", ".SH 示例"},
      {".SH LIMITS", ".SH 限制"},         {".SH BUGS", ".SH 缺陷"},
      {".SH REPORTING BUGS", ".SH 报告缺陷"}, {".SH SEE ALSO", ".SH 参见"},
      {".SS Proxies", ".SS 代理"},         {".SS Trust store", ".SS 信任库"},
      {".SS Locale", ".SS 语言环境"},      {".SS Display", ".SS 显示"},
  };
  const auto it = names.find(english);
  return it == names.end() ? "(no Chinese name for '" + english + "')" : it->second;
}

TEST(TranslatedManualPages, SameSynopsisOptionsExamplesAndFigures) {
  struct Pair {
    const char* english;
    const char* chinese;
  };
  const std::vector<Pair> pages = {
      {"packaging/tovarin-crawl.1.in", "packaging/zh_CN/tovarin-crawl.1.in"},
      {"packaging/tovarin.1.in", "packaging/zh_CN/tovarin.1.in"},
  };
  for (const Pair& pair : pages) {
    SCOPED_TRACE(pair.chinese);
    const ManualPage english = read_manual_page(std::string(TOVARIN_SOURCE_DIR) + "/" + pair.english);
    const ManualPage chinese = read_manual_page(std::string(TOVARIN_SOURCE_DIR) + "/" + pair.chinese);
    ASSERT_TRUE(english.sections.contains("SYNOPSIS"));
    ASSERT_TRUE(chinese.sections.contains("概述")) << "the Chinese page names its synopsis 概述";
    EXPECT_EQ(chinese.sections.at("概述"), english.sections.at("SYNOPSIS"));
    // The window reads no options: its page has no such section.
    ASSERT_EQ(chinese.sections.contains("选项"), english.sections.contains("OPTIONS"));
    if (english.sections.contains("OPTIONS")) {
      EXPECT_EQ(options_of_page(chinese.sections.at("选项")), options_of_page(english.sections.at("OPTIONS")));
    }
    expect_in_step("options", options_of_page(english.text), options_of_page(chinese.text), true);
    EXPECT_EQ(chinese.examples, english.examples);
    expect_in_step("figures", figures(english.text), figures(chinese.text), true);
    expect_in_step("placeholders", placeholders_of_page(english.text), placeholders_of_page(chinese.text), true);
    // The same sections and subsections in the same order, under their Chinese names.
    // (Compared as text, so that a failure shows the Chinese names as such.)
    std::string expected_headings;
    for (const std::string& heading : english.headings) expected_headings += chinese_heading(heading) + "\n";
    std::string chinese_headings;
    for (const std::string& heading : chinese.headings) chinese_headings += heading + "\n";
    EXPECT_TRUE(chinese_headings == expected_headings)
        << "headings of the Chinese page:\n" << chinese_headings << "expected:\n" << expected_headings;
    // The same number of sections (what comes before the first, such as the
    // Chinese page's adjustment request, is none).
    EXPECT_EQ(chinese.sections.size() - chinese.sections.count(""), english.sections.size() - english.sections.count(""))
        << "a section left out or added";
  }
}

// ---- READMEs

struct Section {
  std::string heading;  // "## Install"
  std::string text;     // its lines, code blocks included
  std::vector<std::string> commands;  // lines of its code blocks, comments and blanks left out
};

std::vector<Section> read_sections(const std::string& path) {
  std::vector<Section> sections;
  bool in_code = false;
  for (const std::string& line : lines_of(read_file(path))) {
    const bool fence = line.find("```") != std::string::npos && line.find_first_not_of(' ') == line.find("```");
    if (!in_code && (line.rfind("# ", 0) == 0 || line.rfind("## ", 0) == 0)) {
      sections.push_back({line, "", {}});
      continue;
    }
    if (sections.empty()) continue;
    if (fence) {
      in_code = !in_code;
      continue;
    }
    sections.back().text += line + "\n";
    if (in_code) {
      std::string command = line.substr(0, line.find("  #"));
      command.erase(0, std::min(command.find_first_not_of(' '), command.size()));
      while (!command.empty() && command.back() == ' ') command.pop_back();
      if (!command.empty()) sections.back().commands.push_back(command);
    }
  }
  return sections;
}

// The section's text without HTML comments (the markers).
std::string without_comments(std::string text) {
  static const std::regex comment("<!--[^>]*-->");
  return std::regex_replace(text, comment, "");
}

Words options_of_text(const std::string& text) {
  static const std::regex option(R"((^|[^A-Za-z0-9_-])(--?[A-Za-z][A-Za-z0-9_]*(-[A-Za-z0-9_]+)*))");
  Words out = matches(text, option, 2);
  // A single dash before a word is an option only where it is one letter or
  // a -D of CMake; elsewhere it is prose ("-1" has no letter, "e-mail" no gap).
  for (auto it = out.begin(); it != out.end();) {
    const bool long_option = it->rfind("--", 0) == 0;
    const bool short_option = it->size() == 2 || it->rfind("-D", 0) == 0;
    it = long_option || short_option ? std::next(it) : out.erase(it);
  }
  return out;
}

TEST(TranslatedReadme, EachSectionKeepsTheCommandsOptionsAndFiguresOfItsEnglishSection) {
  const std::vector<Section> english = read_sections(std::string(TOVARIN_SOURCE_DIR) + "/README.md");
  const std::vector<Section> chinese = read_sections(std::string(TOVARIN_SOURCE_DIR) + "/README.zh-CN.md");
  ASSERT_FALSE(chinese.empty());
  EXPECT_NE(read_file(std::string(TOVARIN_SOURCE_DIR) + "/README.md").find("(README.zh-CN.md)"), std::string::npos)
      << "the English README does not link the Chinese one";
  static const std::regex marker("<!-- 英文(：|节选：)(#+ [^>]*[^ >]) -->");
  std::set<std::string> covered;
  for (const Section& section : chinese) {
    SCOPED_TRACE(section.heading);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(section.text, m, marker)) << "no <!-- 英文：## ... --> naming its English section";
    const bool whole = m[1] == "：";
    const std::string heading = m[2];
    const auto source = std::find_if(english.begin(), english.end(),
                                     [&](const Section& s) { return s.heading == heading; });
    ASSERT_NE(source, english.end()) << "README.md has no section '" << heading << "'";
    covered.insert(heading);
    const std::string english_text = without_comments(source->text);
    const std::string chinese_text = without_comments(section.text);
    if (whole) {
      EXPECT_EQ(section.commands, source->commands);
    } else {
      const Words english_commands(source->commands.begin(), source->commands.end());
      expect_in_step("commands", english_commands, Words(section.commands.begin(), section.commands.end()), false);
    }
    expect_in_step("options", options_of_text(english_text), options_of_text(chinese_text), whole);
    expect_in_step("figures", figures(english_text), figures(chinese_text), whole);
  }
  // What the Chinese README is for: these sections at least.
  for (const char* heading : {"## Quick start", "## The headless command", "## Install", "## Limits of a fetch"}) {
    EXPECT_TRUE(covered.contains(heading)) << "README.zh-CN.md does not render " << heading;
  }
}

}  // namespace
}  // namespace tovarin::test
