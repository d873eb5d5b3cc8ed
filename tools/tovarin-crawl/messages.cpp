#include "tools/tovarin-crawl/messages.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tovarin::crawl_tool {

namespace {

// The directory of the running executable, from /proc/self/exe, so that a
// prefix moved as a whole still finds its catalogues; empty when unknown.
std::filesystem::path executable_directory() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path();
}

std::filesystem::path catalogue_directory() {
  const std::filesystem::path dir = executable_directory();
  if (dir.empty()) return TOVARIN_INSTALLED_LOCALEDIR;
  std::error_code error;
  // The build tree: the catalogues are built into "locale" beside the program.
  const std::filesystem::path built = dir / "locale";
  if (std::filesystem::is_directory(built, error)) return built;
  // An installed prefix: <prefix>/bin/tovarin-crawl, <prefix>/share/locale.
  return (dir.parent_path() / "share" / "locale").lexically_normal();
}

}  // namespace

void set_up_messages() {
  std::setlocale(LC_ALL, "");
  bindtextdomain(kTextDomain, catalogue_directory().c_str());
  textdomain(kTextDomain);
}

std::string format_message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    // The buffer holds length + 1 bytes: std::string keeps room for its
    // terminating null, which vsnprintf writes there.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace tovarin::crawl_tool
