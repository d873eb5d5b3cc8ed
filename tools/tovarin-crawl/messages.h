#pragma once
// The command's messages in the user's language: glibc's gettext with the
// catalogues of the text domain "tovarin-crawl" (po/), found beside the
// program. English is the source and the fallback; in the C locale every
// message is the English text, byte for byte.
//
// Messages are marked with _("...") where they are written, or N_("...")
// where a message is named once below and translated where it is used
// (_(messages::kX)), so that xgettext finds them all (po/make_pot.sh). A
// message with values is a printf format ("c-format" in the catalogue),
// filled in by format_message, so that a translation may put the values
// where its language wants them (msgfmt --check holds it to the same
// conversions). The words inside messages that scripts read (the outcome and
// error words of the report, the counters line) are not messages.

#include <libintl.h>

#include <string>

#define _(msgid) ::gettext(msgid)
#define N_(msgid) msgid

namespace tovarin::crawl_tool {

inline constexpr const char* kTextDomain = "tovarin-crawl";

// Takes the locale from the environment (setlocale(LC_ALL, "")) and binds
// the text domain to the catalogues beside the program: "locale" next to the
// executable in the build tree, else "../share/locale" from it in an
// installed (and possibly moved) prefix. Translations come out in the
// locale's character set, as every GNU program's do; the counters line, the
// listed addresses and the report are not messages and stay UTF-8 in every
// locale.
void set_up_messages();

// `format` (a printf format, usually _("...")) filled in with the values.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The messages on standard error besides the usage text and the counters
// line, each named once. The first %s of each is the program's name.
namespace messages {

// TRANSLATORS: the program, the report file's name, why (the system's text).
inline constexpr const char* kReportOpenFailed = N_("%s: cannot open report file '%s': %s\n");
// TRANSLATORS: a write to standard output failed: the program, why.
inline constexpr const char* kWriteError = N_("%s: write error: %s\n");
// TRANSLATORS: the program, the report file's name, why.
inline constexpr const char* kReportWriteError = N_("%s: write error on report file '%s': %s\n");

// TRANSLATORS: the program, why (libcurl's own text, in English).
inline constexpr const char* kNoClient = N_("%s: cannot start: libcurl cannot be set up (%s)\n");
// TRANSLATORS: the program, why (kOutOfMemory, or the system's text such
// as "Resource temporarily unavailable" for a thread that could not start).
inline constexpr const char* kCrawlFailed = N_("%s: the crawl broke off: %s\n");
inline constexpr const char* kOutOfMemory = N_("out of memory");
inline constexpr const char* kUnknownFailure = N_("unknown error");

// Why the start address listed nothing, after a finished crawl.
// TRANSLATORS: the program, the start address.
inline constexpr const char* kStartNotHttp = N_("%s: nothing listed: '%s' is not an http address\n");
// TRANSLATORS: the program, the depth given (below 0).
inline constexpr const char* kStartBeyondDepth = N_("%s: nothing listed: the depth %d is below 0\n");
// TRANSLATORS: the program; the start address is too long for the crawl.
inline constexpr const char* kStartTooLong = N_("%s: nothing listed: the start address is too long\n");
// TRANSLATORS: the program, the start address, the error word (dns, refused,
// tls, ... kept in English: scripts read it), the HTTP client's message.
inline constexpr const char* kStartFetchFailed = N_("%s: nothing listed from %s: %s: %s\n");
// TRANSLATORS: the program, the start address, the HTTP status.
inline constexpr const char* kStartEmptyWithStatus = N_("%s: nothing listed from %s: empty page (HTTP status %d)\n");
// TRANSLATORS: the program, the start address.
inline constexpr const char* kStartEmpty = N_("%s: nothing listed from %s: empty page\n");

// The summary of a crawl with a report, after the counters line.
// TRANSLATORS: %s is a list of "WORD COUNT" items separated by ", ", whose
// words (listed, download, ...) stay in English.
inline constexpr const char* kSummaryOutcomes = N_("visits by outcome: %s\n");
// TRANSLATORS: %s is a list such as "2xx 12, 4xx 1, none 2".
inline constexpr const char* kSummaryStatuses = N_("fetches by status: %s\n");
// TRANSLATORS: %s is a list such as "dns 1, refused 2, none 12".
inline constexpr const char* kSummaryErrors = N_("fetches by error: %s\n");

}  // namespace messages

}  // namespace tovarin::crawl_tool
