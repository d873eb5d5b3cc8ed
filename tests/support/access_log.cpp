/*
 * Parses the test servers' access logs into AccessLogEntry records and answers questions over
 * them. read_access_log strips an optional session marker and an optional non-numeric result field
 * from each line. It then splits method, target and status around the first and last remaining
 * spaces. entries_since and pages_reached work on the parsed vector.
 */
#include "tests/support/access_log.h"

#include <cstdlib>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace tovarin::test {

namespace {

// Turns each \xHH whose two following characters parse fully as hex into that byte; any other
// backslash stays as written. For example, "a\x20b" gives "a b" but "\xZZ" stays literal.
std::string unescape_log_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      const std::string hex(field.substr(i + 2, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        // With the loop's ++i, this passes all four characters of \xHH.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<AccessLogEntry> read_access_log(const std::filesystem::path& log) {
  std::vector<AccessLogEntry> entries;
  for (std::string line : file_lines(log)) {
    // nginx's session field, which no result code of squid's looks like.
    bool session_reused = false;
    // Only a last field that is exactly "r" or "." is stripped, so a status or a squid result
    // stays. For example, "GET /a.html 200 r" becomes "GET /a.html 200" with session_reused true.
    const std::size_t session = line.rfind(' ');
    if (session != std::string::npos && (line.compare(session + 1, std::string::npos, "r") == 0 ||
                                         line.compare(session + 1, std::string::npos, ".") == 0)) {
      session_reused = line[session + 1] == 'r';
      line.erase(session);
    }
    const std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    // A line needs two separate spaces; the target is everything between them, spaces included.
    if (first == std::string::npos || last <= first) continue;
    AccessLogEntry entry;
    if (!is_number(std::string_view(line).substr(last + 1))) {
      entry.result = line.substr(last + 1);
      last = line.rfind(' ', last - 1);
      if (last <= first) continue;
    }
    entry.method = line.substr(0, first);
    entry.target = unescape_log_field(std::string_view(line).substr(first + 1, last - first - 1));
    entry.status = std::atoi(line.c_str() + last + 1);
    entry.session_reused = session_reused;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Given 5 entries, mark 2 leaves the last 3; a mark at or past the end leaves none.
std::vector<AccessLogEntry> entries_since(std::vector<AccessLogEntry> log, std::size_t mark) {
  if (mark >= log.size()) return {};
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(mark));
  return log;
}

// Each target counts once however often it was fetched.
std::size_t pages_reached(const std::vector<AccessLogEntry>& log, const std::set<std::string>& site_targets) {
  std::set<std::string> reached;
  for (const AccessLogEntry& e : log) {
    if (e.method == "GET" && site_targets.count(e.target) != 0) reached.insert(e.target);
  }
  return reached.size();
}

}  // namespace tovarin::test
