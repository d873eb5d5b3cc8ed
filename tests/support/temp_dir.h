#pragma once
// Files of a test: a temporary directory removed with everything in it when
// the object goes, and whole files written and read.

#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` under the directory (see write_file).
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file` as it stands, creating its folders; throws
// std::runtime_error when it cannot.
void write_file(const std::filesystem::path& file, const std::string& content);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The lines of a file (a log), without their line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& path);

}  // namespace tovarin::test
