#include "engine/text.h"

#include <cstring>

namespace tovarin {

Text ascii_lower(std::string_view text) {
  Text out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::size_t find_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  for (std::size_t pos = 0; pos < haystack.size(); pos += char_size_at(haystack, pos)) {
    if (haystack.size() - pos < needle.size()) break;
    std::size_t i = 0;
    while (i < needle.size() && ascii_lower(haystack[pos + i]) == ascii_lower(needle[i])) ++i;
    if (i == needle.size()) return pos;
  }
  return std::string_view::npos;
}

std::size_t next_char_start(std::string_view text, std::size_t pos, std::size_t target) {
  const char* data = text.data();
  while (pos < target) {
    // Skip runs of ASCII a word at a time: no byte there can be a lead byte.
    while (pos + 8 <= target) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= target) break;
    pos += char_size_at(text, pos);
  }
  return pos;
}

bool is_char_start_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;  // a lead byte alone at the end is a character
  std::size_t lead_bytes = 0;
  while (pos > 0 && is_lead_byte(static_cast<unsigned char>(text[pos - 1]))) {
    --pos;
    ++lead_bytes;
  }
  return lead_bytes % 2 == 0;
}

LeadingNumber leading_number(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  LeadingNumber number;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    number.negative = text[pos] == '-';
    ++pos;
  }
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  number.digits = text.substr(pos, end - pos);
  return number;
}

std::string_view page_text_of(std::string_view body) {
  const void* zero = std::memchr(body.data(), 0, body.size());
  return zero == nullptr ? body : body.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - body.data()));
}

Text bytes_to_text(Bytes body) {
  // In place: the text is the body's own buffer, cut before a zero byte.
  body.resize(page_text_of(body).size());
  return body;
}

}  // namespace tovarin
