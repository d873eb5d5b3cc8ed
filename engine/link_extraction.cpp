#include "engine/link_extraction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string.h>  // memmem

namespace tovarin {
namespace {

// Limits for one search of the expression with an attribute that is not
// plain letters (see general_link_values). The depth and heap limits (the heap
// one in KiB) bound the interpreter's backtracking memory.
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

Text link_pattern_for(const Text& attribute) {
  // The placeholder stands once, at the start; the attribute goes in as it is.
  constexpr std::string_view placeholder = "####";
  Text pattern(link_pattern_template);
  const std::size_t at = pattern.find(placeholder);
  if (at != Text::npos) pattern.replace(at, placeholder.size(), attribute);
  return pattern;
}

// Compiles in the plain mode: no UTF, case-sensitive, line feed as the only
// newline so that "." takes a carriage return. Null when it does not compile.
CodePtr compile_pattern(const Text& pattern, std::uint32_t options) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) return nullptr;
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  return CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                               &error_offset, context.get()));
}

MatchContextPtr make_match_context() {
  MatchContextPtr context(pcre2_match_context_create(nullptr));
  if (context) {
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
  }
  return context;
}

// An attribute made only of these stands for itself inside the expression, so
// every match begins with the attribute's bytes followed by "=".
bool is_literal_attribute(const Text& attribute) {
  for (char c : attribute) {
    const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!literal) return false;
  }
  return true;
}

// Byte classes of the link pattern: word characters, and the bytes that can
// stand in a value between its two quotation marks (word characters and
// ". / : ? & =").
struct ByteClasses {
  std::array<bool, 256> word{};
  std::array<bool, 256> value{};
};
constexpr ByteClasses make_byte_classes() {
  ByteClasses classes;
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    classes.word[static_cast<std::size_t>(c)] = word;
    classes.value[static_cast<std::size_t>(c)] =
        word || c == '.' || c == '/' || c == ':' || c == '?' || c == '&' || c == '=';
  }
  return classes;
}
constexpr ByteClasses kClasses = make_byte_classes();

constexpr bool is_word_byte(char c) { return kClasses.word[static_cast<unsigned char>(c)]; }
constexpr bool is_value_byte(char c) { return kClasses.value[static_cast<unsigned char>(c)]; }
constexpr bool is_quote(char c) { return c == '"' || c == '\''; }

// Reads a value of the link pattern, the bytes between its quotation marks,
// left to right in one pass. Each part of the shape begins with a byte that
// no part before it can take, so at every byte there is one way on and the
// whole value matches exactly when this reading reaches its end: whatever a
// backtracking matcher would try comes to the same answer.
class ValueReader {
 public:
  explicit ValueReader(std::string_view value) : value_(value) {}

  // Whether the whole value has the shape
  //   (http:// | ./ | /)? name (. name)* (/ name (. name)?)* (/ | ? query)?
  // where a name is one or more word characters. A value that begins with
  // one of the prefixes cannot begin with a name, so only that reading is
  // tried.
  bool matches() {
    if (value_.starts_with("http://")) {
      pos_ = 7;
    } else if (value_.starts_with("./")) {
      pos_ = 2;
    } else if (value_.starts_with("/")) {
      pos_ = 1;
    }
    if (!name()) return false;
    while (take('.')) {
      if (!name()) return false;
    }
    while (take('/')) {
      if (at_end()) return true;  // the closing "/"
      if (!name()) return false;
      if (take('.') && !name()) return false;
    }
    if (at_end()) return true;
    return take('?') && query();
  }

 private:
  bool at_end() const { return pos_ == value_.size(); }

  bool take(char c) {
    if (at_end() || value_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Zero or more word characters.
  void words() {
    while (!at_end() && is_word_byte(value_[pos_])) ++pos_;
  }

  // One or more word characters.
  bool name() {
    const std::size_t start = pos_;
    words();
    return pos_ > start;
  }

  // key "=" value ("&" key "=" value)* up to the end, keys and values being
  // zero or more word characters.
  bool query() {
    for (;;) {
      words();
      if (!take('=')) return false;
      words();
      if (at_end()) return true;
      if (!take('&')) return false;
    }
  }

  std::string_view value_;
  std::size_t pos_ = 0;
};

// An attribute of plain letters, digits, "_" and "-" stands for itself in the
// pattern, so a match is that attribute, "=", a quotation mark, a value of the
// link shape and the very next quotation mark (a value holds none). The
// candidates are the occurrences of attribute and "=" at character starts, in
// page order; the first one whose quoted run of value bytes has the link shape
// is the leftmost match, and the search goes on where it ends. Each candidate
// reads its own run of value bytes, at most twice, and the runs read do not
// overlap: a candidate inside another's run is followed by a value byte rather
// than a quotation mark, unless its "=" stands just before that run's closing
// quotation mark, and then its own run begins after it. The work stays linear
// in the page, and no value is too long to be read.
void literal_link_values(std::string_view page_text, const Text& attribute, LinkValues& targets) {
  const Text needle = attribute + "=";
  const char* const text = page_text.data();
  const std::size_t size = page_text.size();
  std::size_t search_from = 0;

  while (search_from + needle.size() < size) {
    const void* hit = memmem(text + search_from, size - search_from, needle.data(), needle.size());
    if (hit == nullptr) break;
    const std::size_t candidate = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
    search_from = candidate + 1;

    const std::size_t open_quote = candidate + needle.size();
    if (open_quote >= size || !is_quote(text[open_quote])) continue;
    // A candidate that is the trail byte of a double-byte character is none.
    // Looking back reads only the run of bytes of 0x80 and above before it,
    // which ends at the ASCII bytes of the candidate before.
    if (!is_char_start_at(page_text, candidate)) continue;
    std::size_t close_quote = open_quote + 1;
    while (close_quote < size && is_value_byte(text[close_quote])) ++close_quote;
    if (close_quote >= size || !is_quote(text[close_quote])) continue;
    const std::string_view run(text + open_quote + 1, close_quote - (open_quote + 1));
    if (!ValueReader(run).matches()) continue;

    // The value cut from the match, as text_between with the attribute, "="
    // and a double quotation mark on the left and a double quotation mark on
    // the right gives it: the run between the two quotation marks when both
    // are double ones, else nothing (the run holds no quotation mark and no
    // line feed, so no other cut exists).
    const bool both_double = text[open_quote] == '"' && text[close_quote] == '"';
    if (!targets.push_back(both_double ? run : std::string_view())) break;
    search_from = close_quote + 1;
  }
}

// The text with every character turned into one code point, as UTF-8: an
// ASCII byte stands for itself, a double-byte character (or a lead byte alone
// at the end) becomes a code point beyond U+FFFF made from its bytes. Distinct
// characters stay distinct and none of the new ones is a word character, a
// quotation mark or a line feed, so matching in UTF mode is matching on
// characters.
std::string characters_as_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (!is_lead_byte(byte)) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const bool pair = pos + 1 < text.size();
    const std::uint32_t code = pair ? 0x10000u + (byte << 8) + static_cast<unsigned char>(text[pos + 1]) : 0x30000u + byte;
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    pos += pair ? 2 : 1;
  }
  return out;
}

// Walks a position in the text and the matching position in its UTF-8 form
// forward together; every position handed to it is a code point start.
struct PositionMap {
  std::string_view text;
  std::string_view utf8;
  std::size_t byte = 0;
  std::size_t unit = 0;

  std::size_t byte_at(std::size_t target_unit) {
    while (unit < target_unit) {
      unit += static_cast<unsigned char>(utf8[unit]) < 0x80 ? 1 : 4;
      byte += char_size_at(text, byte);
    }
    return byte;
  }
};

// Any other attribute: the expression, with the attribute in it, is compiled
// for this call and matched in UTF mode on the characters of the page, so
// whatever the attribute holds, "." and classes take whole characters.
void general_link_values(std::string_view page_text, const Text& attribute, LinkValues& targets) {
  CodePtr code = compile_pattern(characters_as_utf8(link_pattern_for(attribute)), PCRE2_UTF);
  if (!code) return;
  MatchContextPtr context = make_match_context();
  MatchDataPtr data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!context || !data) return;

  const std::string utf8 = characters_as_utf8(page_text);
  PositionMap map{page_text, utf8};
  const Text left = attribute + "=\"";
  const Text right = "\"";
  const auto subject = reinterpret_cast<PCRE2_SPTR>(utf8.data());
  std::size_t search_from = 0;

  while (search_from <= utf8.size()) {
    const int rc =
        pcre2_match(code.get(), subject, utf8.size(), search_from, PCRE2_NO_UTF_CHECK, data.get(), context.get());
    if (rc < 0) break;  // no further match, or the engine gave up: keep what was found
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    if (end < start) break;  // \K in a lookaround of the attribute; no text to take
    const std::size_t byte_start = map.byte_at(start);
    const std::size_t byte_end = map.byte_at(end);
    if (!targets.push_back(text_between(page_text.substr(byte_start, byte_end - byte_start), left, right))) break;
    // An empty match would be found again at the same point: step one character on.
    search_from = end > start ? end : end + (end < utf8.size() && static_cast<unsigned char>(utf8[end]) >= 0x80 ? 4 : 1);
  }
}

// The first position at or after `from` where `needle` occurs as whole
// characters of `text`: it begins at a character start and ends at one (or at
// the end). `char_start` is a character start at or before `from`; it is moved
// forward and stays at or before the position returned. npos when there is
// none beginning at or before `last`.
std::size_t find_whole_chars(std::string_view text, std::string_view needle, std::size_t from, std::size_t last,
                             std::size_t& char_start) {
  while (from <= last && from + needle.size() <= text.size()) {
    std::size_t pos = from;
    if (!needle.empty()) {
      const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
      if (hit == nullptr) return std::string_view::npos;
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (pos > last) return std::string_view::npos;
    }
    char_start = next_char_start(text, char_start, pos);
    if (char_start == pos && is_char_start(text, pos, pos + needle.size())) return pos;
    from = char_start == pos ? pos + 1 : char_start;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view LinkValues::value(std::size_t i) const {
  if (!keep_values_ || i >= ends_.size()) return {};
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

Text LinkValues::target(std::size_t i, const Text& page_address) const { return link_target(value(i), page_address); }

bool LinkValues::push_back(std::string_view value) {
  if (keep_values_) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) return false;
    bytes_.append(value);
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  ++count_;
  return true;
}

Text link_target(std::string_view value, const Text& page_address) {
  if (!value.empty() && value.front() == '/') {
    Text target;
    target.reserve(page_address.size() + value.size());
    target.append(page_address).append(value);
    return target;
  }
  return Text(value);
}

LinkValues link_values(std::string_view page_text, const Text& attribute, bool keep_values) {
  LinkValues values(keep_values);
  if (is_literal_attribute(attribute)) {
    literal_link_values(page_text, attribute, values);
  } else {
    general_link_values(page_text, attribute, values);
  }
  return values;
}

std::vector<Text> link_targets(std::string_view page_text, const Text& page_address, const Text& attribute) {
  const LinkValues values = link_values(page_text, attribute);
  std::vector<Text> targets;
  targets.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) targets.push_back(values.target(i, page_address));
  return targets;
}

Text text_between(std::string_view text, std::string_view left, std::string_view right) {
  if (text.empty()) return {};
  const std::string_view view = text;
  const std::size_t size = view.size();
  std::size_t left_from = 0;
  std::size_t left_char = 0;   // walks the character starts for `left`
  std::size_t right_char = 0;  // walks the character starts for `right`
  std::size_t line_feed_char = 0;  // walks the character starts for line feeds
  while (left_from + left.size() <= size) {
    const std::size_t left_at = find_whole_chars(view, left, left_from, size, left_char);
    if (left_at == std::string_view::npos) return {};
    const std::size_t p = left_at + left.size();
    // `right` must begin between p and the next line feed (it may begin at
    // it); a line feed byte that trails a lead byte is part of a character.
    const std::size_t line_feed = find_whole_chars(view, "\n", p, size, line_feed_char);
    const std::size_t last = line_feed == std::string_view::npos ? size : line_feed;
    if (right_char < p) right_char = p;  // p is a character start
    const std::size_t q = find_whole_chars(view, right, p, last, right_char);
    if (q != std::string_view::npos) return Text(view.substr(p, q - p));
    if (line_feed == std::string_view::npos) return {};
    // Every later occurrence of `left` that still ends before this line feed
    // sees the same missing `right`; go on with those that end after it.
    const std::size_t next = line_feed + 1 > left.size() ? line_feed + 1 - left.size() : 0;
    left_from = std::max(left_at + 1, next);
  }
  return {};
}

}  // namespace tovarin
