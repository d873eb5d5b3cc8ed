/*
 * Turns the arguments after the program name into a CommandLine, and builds the help, usage and
 * version texts. parse_command_line walks the arguments once, with options and operands in any
 * order until "--". The first unknown option, missing or bad value, or help or version request
 * returns at once, keeping the fields read so far. Operands are gathered as pointers into args and
 * counted only after the walk. The texts pass their messages through gettext, and format_message
 * fills in the values.
 */
#include "tools/tovarin-crawl/command_line.h"

#include "tools/tovarin-crawl/messages.h"

namespace tovarin::crawl_tool {

namespace {

// A lone "-" is too short to be an option, and neither is "-" followed by a digit, so "-1" reaches
// the operands as a negative depth; "--" and "--x" are options.
bool looks_like_option(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return !(arg[1] >= '0' && arg[1] <= '9');
}

// N of "--parallel N": plain decimal digits, 1 to kMaxTransfers.
bool read_parallel(const std::string& text, int& out) {
  // At most two digits, so "100" is refused before the range check and the sum cannot overflow;
  // leading zeros pass, so "07" reads as 7.
  if (text.empty() || text.size() > 2) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Example: "12" gives 0*10+1 = 1, then 1*10+2 = 12.
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxTransfers) return false;
  // out is written only on success and is left as it was on any failure.
  out = value;
  return true;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  std::vector<const std::string*> operands;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", every argument is an operand, even "--help".
    if (!options_ended && looks_like_option(arg)) {
      if (arg == "--") {
        options_ended = true;
      } else if (arg == "--parallel" || arg.rfind("--parallel=", 0) == 0) {
        // joined is true for "--parallel=N", whose value is the text after the first '=';
        // "--parallel=" yields an empty value, which read_parallel refuses.
        const bool joined = arg != "--parallel";
        if (!joined && i + 1 == args.size()) {
          // TRANSLATORS: %s is the option, "--parallel".
          result.error = format_message(_("option '%s' needs a value"), "--parallel");
          return result;
        }
        // The separate form takes the next argument whatever it looks like: "--parallel --help"
        // reports "--help" as an invalid value, and ++i keeps the walk from reading it again.
        const std::string value = joined ? arg.substr(arg.find('=') + 1) : args[++i];
        if (!read_parallel(value, result.parallel)) {
          // TRANSLATORS: the option ("--parallel"), the value given, the largest value.
          result.error = format_message(_("invalid %s value '%s' (expected 1 to %d)"), "--parallel", value.c_str(),
                                        kMaxTransfers);
          return result;
        }
        // A later --parallel overrides an earlier one; parallel_given lets main tell a chosen
        // count from the default.
        result.parallel_given = true;
      } else if (arg == "--report" || arg.rfind("--report=", 0) == 0) {
        // Given with an empty name, or as the last argument without one.
        const bool joined = arg != "--report";
        // Cleared first so that an earlier --report does not survive a later one without a name.
        // The check below then catches both "--report=" and "--report" as the last argument.
        result.report.clear();
        if (joined || i + 1 < args.size()) result.report = joined ? arg.substr(arg.find('=') + 1) : args[++i];
        if (result.report.empty()) {
          // TRANSLATORS: %s is the option, "--report".
          result.error = format_message(_("option '%s' needs a file name"), "--report");
          return result;
        }
      } else if (arg == "-h" || arg == "--help") {
        // Help and version return before later arguments are read, so "--help --bogus" shows help
        // while "--bogus --help" is a usage error.
        result.action = CommandLine::Action::help;
        return result;
      } else if (arg == "--version") {
        result.action = CommandLine::Action::version;
        return result;
      } else {
        result.error = format_message(_("unknown option '%s'"), arg.c_str());
        return result;
      }
    } else {
      // Pointers into args, which stays alive for the whole call.
      operands.push_back(&arg);
    }
  }
  if (operands.empty()) {
    result.error = _("missing start address");
    return result;
  }
  if (operands.size() > 2) {
    result.error = _("too many arguments (expected ADDRESS and at most one DEPTH)");
    return result;
  }
  result.address = *operands[0];
  if (operands.size() == 2) result.depth = *operands[1];
  // Only a complete walk with one or two operands reaches crawl; every early return leaves action
  // at usage_error unless help or version set it.
  result.action = CommandLine::Action::crawl;
  return result;
}

// The view is copied into strings because %s needs null-terminated text, and a string_view does
// not promise that.
std::string usage_line(std::string_view program) {
  return format_message(_("Usage: %s %s\n"), std::string(program).c_str(), std::string(kSynopsis).c_str());
}

// One message a paragraph and one an option, each ending in a line feed, so
// that a new option is one more message beside the others.
std::string usage_text(std::string_view program) {
  std::string text = usage_line(program);
  // TRANSLATORS: "有效：" and "总共：" are the counters as the program prints
  // them in every language; (listed) and (visits) stand for their numbers.
  text += format_message(_("Crawls the web from ADDRESS, depth first, down to DEPTH links (default %s),\n"
                           "and prints every listed address on standard output, one per line.\n"
                           "At the end standard error gets the counters: 有效：(listed) 总共：(visits).\n"),
                         std::string(kDefaultDepth).c_str());
  // The blank lines between paragraphs are not messages, so they are never translated.
  text += "\n";
  // TRANSLATORS: the option list keeps the options in a column of 16; %d are
  // the largest value, the default, and the default on a far server.
  text += format_message(_("  --parallel N  fetch up to N pages at once (1 to %d; default %d, %d on a far\n"
                           "                server); the crawl stays the same: the same addresses listed\n"
                           "                in the same order, the same counters, and each page requested\n"
                           "                exactly as often as with 1; only the moments requests are\n"
                           "                sent change. Pages are fetched side by side from the first\n"
                           "                page that keeps the crawl waiting on, each fetch keeping its\n"
                           "                connection for its next page on the same site where the\n"
                           "                server allows (at most N connections);\n"
                           "                1 fetches one at a time, on one connection at a time\n"),
                         kMaxTransfers, kDefaultTransfers, kFarTransfers);
  // This paragraph has no values, so it goes through gettext alone, without format_message.
  text += _("  --report FILE write a report of every visit to FILE ('-': standard error),\n"
            "                one JSON object per line: address, parent, depth, outcome,\n"
            "                status, error, redirections, bytes, seconds; a summary of\n"
            "                the visits follows the counters on standard error\n");
  text += _("  -h, --help    show this help and exit\n");
  text += _("  --version     show the program's name and version and exit\n");
  text += _("  --            end of options (for an address that starts with '-')\n");
  text += "\n";
  text += _("https pages are checked against the system's trust store, or the one the\n"
            "environment names in SSL_CERT_FILE and SSL_CERT_DIR.\n"
            "A negative DEPTH such as -1 may be given directly. Ctrl-C stops the crawl;\n"
            "the counters are printed and the exit status is 130.\n"
            "When the start address lists nothing, one line on standard error says why.\n"
            "Exit status: 0 after a finished crawl, 1 when the listing or the report could\n"
            "not be written, 2 on a usage error or a report file that cannot be opened,\n"
            "3 when the crawl broke off (out of memory, no thread to be had), 4 when\n"
            "libcurl cannot be set up, 130 when interrupted.\n");
  return text;
}

std::string version_line(std::string_view program) {
  // Built by concatenation rather than as a message, so it reads the same in every locale.
  return std::string(program) + " (Tovarin) " + TOVARIN_VERSION + "\n";
}

}  // namespace tovarin::crawl_tool
