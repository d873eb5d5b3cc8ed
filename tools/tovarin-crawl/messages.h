#pragma once
// Every message tovarin-crawl prints on standard error besides its usage
// text and its counter line, each written once here as a printf format, so
// that each can be translated as a whole. The first %s of each is the
// program's name.

namespace tovarin::crawl_tool::messages {

// The report file (%s) cannot be opened; the second %s says why.
inline constexpr const char* kReportOpenFailed = "%s: cannot open report file '%s': %s\n";
// A write to standard output failed; %s says why (strerror).
inline constexpr const char* kWriteError = "%s: write error: %s\n";
// A write to the report file (%s) failed; the last %s says why.
inline constexpr const char* kReportWriteError = "%s: write error on report file '%s': %s\n";

// Why the start address listed nothing, after a finished crawl.
// Not an http address (the address, UTF-8).
inline constexpr const char* kStartNotHttp = "%s: nothing listed: '%s' is not an http address\n";
// The depth (%d) is below 0, so the start visit ends at the depth test.
inline constexpr const char* kStartBeyondDepth = "%s: nothing listed: the depth %d is below 0\n";
// The start address is too long for the crawl's address table.
inline constexpr const char* kStartTooLong = "%s: nothing listed: the start address is too long\n";
// The fetch failed: the address, the error word, the HTTP client's message.
inline constexpr const char* kStartFetchFailed = "%s: nothing listed from %s: %s: %s\n";
// The fetch brought an empty page, with this HTTP status.
inline constexpr const char* kStartEmptyWithStatus = "%s: nothing listed from %s: empty page (HTTP status %d)\n";
inline constexpr const char* kStartEmpty = "%s: nothing listed from %s: empty page\n";

// The summary of a crawl with a report, after the counter line; each %s is
// a list of "WORD COUNT" items separated by ", ".
inline constexpr const char* kSummaryOutcomes = "visits by outcome: %s\n";
inline constexpr const char* kSummaryStatuses = "fetches by status: %s\n";
inline constexpr const char* kSummaryErrors = "fetches by error: %s\n";

}  // namespace tovarin::crawl_tool::messages
