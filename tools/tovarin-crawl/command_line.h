#pragma once
// The arguments of tovarin-crawl (kSynopsis) and its usage text.

#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch_limits.h"

namespace tovarin::crawl_tool {

// The command's synopsis after its name, written here once: the usage text
// prints it, and the tests check that the manual page and the README show
// the same (tests/packaging/install_tree_test.sh, tests/tools).
inline constexpr std::string_view kSynopsis = "[--parallel N] [--report FILE] [--] ADDRESS [DEPTH]";

// The depth text used when none is given, as the window starts with it.
inline constexpr std::string_view kDefaultDepth = "2";

struct CommandLine {
  enum class Action { crawl, help, version, usage_error };
  Action action = Action::usage_error;
  // UTF-8, as the terminal passed them.
  std::string address;
  std::string depth{kDefaultDepth};
  // Fetches at once (--parallel N, 1 to kMaxTransfers); 1 fetches one page
  // at a time. Without --parallel, kDefaultTransfers, or kFarTransfers on a
  // far server.
  int parallel = kDefaultTransfers;
  bool parallel_given = false;
  // Where the report of every visit goes (--report FILE): empty for none,
  // "-" for standard error.
  std::string report;
  // What was wrong, for a usage error.
  std::string error;
};

// Reads the arguments after the program name. "-h"/"--help" asks for help,
// "--version" for the version line (version_line);
// "--parallel N" or "--parallel=N" (N a decimal number from 1 to
// kMaxTransfers) sets the fetches at once; "--report FILE" or
// "--report=FILE" (FILE not empty) asks for the report; "--" ends the
// options; an argument of "-" followed by a digit (a negative depth) is not
// an option; any other argument starting with "-" before "--" is an unknown
// option.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "Usage: PROGRAM SYNOPSIS", ending in a line feed.
std::string usage_line(std::string_view program);

// The usage text (--help), the usage line first, ending in a line feed.
std::string usage_text(std::string_view program);

// The version line (--version), as GNU programs print it: "PROGRAM
// (Tovarin) VERSION", the version the build was made with, ending in a line
// feed.
std::string version_line(std::string_view program);

}  // namespace tovarin::crawl_tool
