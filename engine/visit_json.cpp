#include "engine/visit_json.h"

#include <charconv>
#include <cstdint>

#include "engine/encoding.h"

namespace tovarin {

namespace {

// The length of the valid UTF-8 sequence at `pos` (1 to 4), or 0 when the
// byte there starts none: overlong forms, surrogates and code points past
// U+10FFFF are invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  // The second byte's range depends on the lead; the others are plain
  // continuation bytes.
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

void append_number(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Seconds to the microsecond, whatever the locale.
void append_seconds(std::string& out, double seconds) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) {
    out += "null";
    return;
  }
  out.append(buffer, result.ptr);
}

// A GBK text as a JSON string of its UTF-8 form. ASCII, most addresses, is
// the same in both and needs no conversion.
void append_gbk(std::string& out, std::string_view gbk) {
  if (is_ascii(gbk)) {
    append_json_string(out, gbk);
  } else {
    append_json_string(out, gbk_to_utf8(gbk));
  }
}

// Whether `c` goes into a JSON string as it is, alone (ASCII, neither a
// control character nor a quote or backslash).
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of plain ASCII, nearly all of an address, go in at once.
    std::size_t end = pos;
    while (end < text.size() && plain_ascii(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) {
      out.append(text, pos, end - pos);
      pos = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, pos);
      if (length == 0) {
        out += "\\ufffd";
        ++pos;
      } else {
        out.append(text, pos, length);
        pos += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++pos;
  }
  out += '"';
}

std::string visit_line(const Visit& visit) {
  std::string out;
  append_visit_line(out, visit);
  return out;
}

void append_visit_line(std::string& out, const Visit& visit) {
  std::string_view address = visit.address;
  if (!address.empty() && address.back() == '/') address.remove_suffix(1);
  out += "{\"address\":";
  append_gbk(out, address);
  out += ",\"parent\":";
  // Only the start address has no parent; every other visit's parent is a
  // listed page, whose address is never empty.
  if (visit.depth == 0) {
    out += "null";
  } else {
    append_gbk(out, visit.parent);
  }
  out += ",\"depth\":";
  append_number(out, visit.depth);
  out += ",\"outcome\":\"";
  out += visit_outcome_word(visit.outcome);
  out += '"';

  const FetchDetails* fetch = visit.fetch;
  out += ",\"status\":";
  if (fetch != nullptr && fetch->status != 0) {
    append_number(out, fetch->status);
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (fetch != nullptr && fetch->error != FetchError::none) {
    out += "{\"word\":\"";
    out += fetch_error_word(fetch->error);
    out += "\",\"message\":";
    append_json_string(out, fetch->message);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"redirections\":[";
  if (fetch != nullptr) {
    for (std::size_t i = 0; i < fetch->redirections.size(); ++i) {
      if (i > 0) out += ',';
      append_gbk(out, fetch->redirections[i]);
    }
  }
  out += "],\"bytes\":";
  if (fetch != nullptr) {
    append_number(out, static_cast<std::int64_t>(visit.bytes));
    out += ",\"seconds\":";
    append_seconds(out, fetch->seconds);
  } else {
    out += "null,\"seconds\":null";
  }
  out += "}\n";
}

}  // namespace tovarin
