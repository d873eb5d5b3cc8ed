/*
 * VisitReport watches a crawl's visits and remembers the first one as the start visit. When it has
 * a report stream, it also counts each visit's outcome, status class and fetch error, and writes
 * one JSON line per visit through a reused buffer. flush() flushes the stream and returns the
 * errno of the first write that failed. summary() and start_message() turn the counts and the
 * start visit into message lines.
 */
#include "tools/tovarin-crawl/visit_report.h"

#include <string_view>

#include "engine/encoding.h"
#include "tools/tovarin-crawl/messages.h"
#include "engine/visit_json.h"

namespace tovarin::crawl_tool {

namespace {

// Items are joined with ", " in the form word, space, count; appending outcome 3 and then 1 gives
// "listed 3, empty 1".
void append_item(std::string& list, std::string_view word, std::size_t count) {
  if (!list.empty()) list += ", ";
  list += word;
  list += ' ';
  list += std::to_string(count);
}

}  // namespace

VisitReport::VisitReport(std::FILE* out) : out_(out) {}

void VisitReport::on_visit(const Visit& visit) {
  // Only the first visit fills start_, and it does so whether or not a report is written.
  if (!start_) {
    start_ = StartVisit{gbk_to_utf8(visit.address), visit.outcome,
                        visit.fetch != nullptr ? visit.fetch->status : 0,
                        visit.fetch != nullptr ? visit.fetch->error : FetchError::none,
                        visit.fetch != nullptr ? visit.fetch->message : std::string()};
  }
  // Without a report stream nothing is counted, so summary() lists every outcome with 0 and "none
  // 0" for statuses and errors.
  if (out_ == nullptr) return;

  ++outcomes_[static_cast<std::size_t>(visit.outcome)];
  if (visit.fetch != nullptr) {
    // Integer division gives the class: 404 goes to index 4, while 0 and 604 both go to index 0.
    const int status_class = visit.fetch->status / 100;
    ++statuses_[status_class >= 1 && status_class <= 5 ? static_cast<std::size_t>(status_class) : 0];
    ++errors_[visit.fetch->error];
  }
  line_.clear();  // its buffer serves every line
  append_visit_line(line_, visit);
  // errno says why only when the write set it: a failure that leaves it as
  // it was (a stream's own) is told as EIO, not as whatever failed before.
  errno = 0;
  // Only the first failed write is recorded, so later failures never overwrite its errno.
  if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size() && write_errno_ == 0) {
    write_errno_ = errno != 0 ? errno : EIO;
  }
}

int VisitReport::flush() {
  errno = 0;
  // The stream's error flag also counts: glibc's fwrite reports a write
  // that failed on an unbuffered stream as whole.
  if (out_ != nullptr && (std::fflush(out_) != 0 || std::ferror(out_) != 0) && write_errno_ == 0) {
    write_errno_ = errno != 0 ? errno : EIO;
  }
  return write_errno_;
}

std::string VisitReport::summary() const {
  std::string outcomes;
  // Every outcome, in the order of their values.
  for (std::size_t outcome = 0; outcome < outcomes_.size(); ++outcome) {
    append_item(outcomes, visit_outcome_word(static_cast<VisitOutcome>(outcome)), outcomes_[outcome]);
  }
  // The indices of kClasses match those of statuses_.
  static constexpr std::string_view kClasses[] = {"none", "1xx", "2xx", "3xx", "4xx", "5xx"};
  std::string statuses;
  for (std::size_t i = 1; i <= 5; ++i) {
    if (statuses_[i] != 0) append_item(statuses, kClasses[i], statuses_[i]);
  }
  // Fetches with no status come after the five classes.
  if (statuses_[0] != 0) append_item(statuses, kClasses[0], statuses_[0]);
  std::string errors;
  // The map is ordered by FetchError, and "none" is put last.
  for (const auto& [error, count] : errors_) {
    if (error != FetchError::none) append_item(errors, fetch_error_word(error), count);
  }
  if (const auto none = errors_.find(FetchError::none); none != errors_.end()) {
    append_item(errors, "none", none->second);
  }
  return format_message(_(messages::kSummaryOutcomes), outcomes.c_str()) +
         format_message(_(messages::kSummaryStatuses), statuses.empty() ? "none 0" : statuses.c_str()) +
         format_message(_(messages::kSummaryErrors), errors.empty() ? "none 0" : errors.c_str());
}

std::string VisitReport::start_message(const std::string& program, std::int32_t depth_limit) const {
  if (!start_) return {};
  const char* name = program.c_str();
  const char* address = start_->address.c_str();
  // An outcome that lists the page, downloads it or stops the crawl has nothing to explain.
  switch (start_->outcome) {
    case VisitOutcome::listed:
    case VisitOutcome::download:
    case VisitOutcome::stopped:
      return {};
    case VisitOutcome::not_http:
      return format_message(_(messages::kStartNotHttp), name, address);
    case VisitOutcome::beyond_depth:
      return format_message(_(messages::kStartBeyondDepth), name, depth_limit);
    case VisitOutcome::duplicate_address:
      return format_message(_(messages::kStartTooLong), name);
    case VisitOutcome::duplicate_content:
    case VisitOutcome::empty:
      break;
  }
  // For duplicate_content and empty, a fetch error is reported first, then a nonzero status, then
  // the plain empty message.
  if (start_->error != FetchError::none) {
    return format_message(_(messages::kStartFetchFailed), name, address,
                          std::string(fetch_error_word(start_->error)).c_str(), start_->message.c_str());
  }
  if (start_->status != 0) return format_message(_(messages::kStartEmptyWithStatus), name, address, start_->status);
  return format_message(_(messages::kStartEmpty), name, address);
}

}  // namespace tovarin::crawl_tool
