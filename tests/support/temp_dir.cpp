/*
 * Creates a uniquely named directory under the system temporary directory and removes it, with all
 * its contents, when the object is destroyed. Also holds the whole-file write and read helpers
 * that TempDir::write and the log readers are built on.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tovarin::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so the
  // pattern string becomes the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tovarin-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error is swallowed so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  std::filesystem::path file = path_ / relative;
  write_file(file, content);
  return file;
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked after the write, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A missing file leaves the stream failed, nothing is inserted, and the result is empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n'; a last line without one is still kept, and "a\n" gives one line, not
  // two.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) { return lines_of(read_file(path)); }

}  // namespace tovarin::test
