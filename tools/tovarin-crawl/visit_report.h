#pragma once
// What tovarin-crawl tells of a crawl's visits: the report (one JSON line per
// visit, engine/visit_json.h) when one was asked for, the
// summary of the visits' outcomes, statuses and errors, and why the start
// address listed nothing when it did not.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "engine/visit_observer.h"

namespace tovarin::crawl_tool {

class VisitReport final : public VisitObserver {
 public:
  // Writes the report to `out` (nullptr: no report, only the start visit is
  // kept), through its buffer: the caller flushes and closes it (finish).
  explicit VisitReport(std::FILE* out);

  bool needs_every_address() const override { return out_ != nullptr; }
  void on_visit(const Visit& visit) override;

  // Flushes the report; the errno of the first write that failed, 0 when
  // none did.
  int flush();

  // The summary lines (messages::kSummary*), each ending in a line feed.
  std::string summary() const;

  // Why the start visit listed nothing, as one line ending in a line feed;
  // empty when it listed its page or was never told (`program` is the
  // program's name, `depth_limit` the crawl's).
  std::string start_message(const std::string& program, std::int32_t depth_limit) const;

 private:
  struct StartVisit {
    std::string address;  // UTF-8
    VisitOutcome outcome;
    int status;
    FetchError error;
    std::string message;
  };

  std::FILE* out_;
  std::string line_;
  int write_errno_ = 0;
  std::optional<StartVisit> start_;
  std::array<std::size_t, kVisitOutcomeCount> outcomes_{};
  // Fetches per status class (index 1 to 5: 1xx to 5xx; 0: no status, or
  // one outside those classes) and per error (by FetchError).
  std::array<std::size_t, 6> statuses_{};
  std::map<FetchError, std::size_t> errors_;
};

}  // namespace tovarin::crawl_tool
