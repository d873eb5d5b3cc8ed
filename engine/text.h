#pragma once
// Texts and byte sequences.
//
// A Text is a byte string in the desktop's double-byte code page (GBK, code
// page 936) that holds no zero byte. A byte of 0x80 or above begins a
// double-byte character and takes the byte after it along; every operation
// here that steps by character follows that rule, and changes letter case only
// for the ASCII letters A to Z.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovarin {

using Text = std::string;

// An owned buffer of bytes that may hold zero bytes anywhere. A string like
// Text, so that a fetched body becomes its page text in place.
using Bytes = std::string;

constexpr bool is_lead_byte(unsigned char byte) { return byte >= 0x80; }

// Size in bytes of the character that starts at `pos` (pos < text.size()):
// 2 for a lead byte with a byte after it, else 1.
constexpr std::size_t char_size_at(std::string_view text, std::size_t pos) {
  return is_lead_byte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size() ? 2 : 1;
}

// Whether every byte of `text` is below 0x80: such a text reads the same in
// GBK, ASCII, Latin-1 and UTF-8.
constexpr bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (is_lead_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A to Z turned into a to z; every other byte, trail bytes of
// double-byte characters included, stays as it is.
Text ascii_lower(std::string_view text);

// The byte offset of the first occurrence of `needle` in `haystack` with ASCII
// letter case ignored, trying a match only where a character of `haystack`
// starts; std::string_view::npos when there is none. An empty needle is found
// at 0.
std::size_t find_ignoring_case(std::string_view haystack, std::string_view needle);

// Advances `pos`, a character start of `text`, to the first character start
// at or after `target`. Walks ASCII eight bytes at a time.
std::size_t next_char_start(std::string_view text, std::size_t pos, std::size_t target);

// Whether byte offset `pos` (pos <= text.size(); the end counts as one) is a
// character start of `text`, looking only backwards: a character starts after
// every ASCII byte (a character of its own or a trail byte), so `pos` is one
// exactly when the bytes of 0x80 and above directly before it are even in
// number. Costs the length of that run of bytes.
bool is_char_start_at(std::string_view text, std::size_t pos);

// Whether byte offset `target` is a character start of `text`, walking from
// the character start `from` (from <= target).
inline bool is_char_start(std::string_view text, std::size_t from, std::size_t target) {
  return next_char_start(text, from, target) == target;
}

// The leading decimal number of a text, read as the C library reads one:
// white space (space, tab, line feed, vertical tab, form feed, carriage
// return) skipped, one optional sign, then the digits up to the first other
// byte. `digits` is empty when there are none.
struct LeadingNumber {
  bool negative = false;
  std::string_view digits;
};
LeadingNumber leading_number(std::string_view text);

// The page text of a fetched body: the bytes before its first zero byte,
// read where they lie.
std::string_view page_text_of(std::string_view body);

// The same text taken out of the body: it keeps the body's buffer, so no
// byte is copied.
Text bytes_to_text(Bytes body);

}  // namespace tovarin
