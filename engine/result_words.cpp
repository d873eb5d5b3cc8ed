// The stable words of fetch errors and visit outcomes, which reports print.

#include "engine/page_result.h"

#include "engine/visit_observer.h"

namespace tovarin {

// Each fetch error maps to a fixed word for reports. `none` maps to the empty string, but
// visit_line prints an error object only when the error is not `none`, so no empty word is written
// there.
std::string_view fetch_error_word(FetchError error) {
  switch (error) {
    case FetchError::none: return "";
    case FetchError::bad_address: return "bad_address";
    case FetchError::dns: return "dns";
    case FetchError::refused: return "refused";
    case FetchError::timeout: return "timeout";
    case FetchError::stalled: return "stalled";
    case FetchError::tls: return "tls";
    case FetchError::too_many_redirections: return "too_many_redirections";
    case FetchError::bad_redirection: return "bad_redirection";
    case FetchError::proxy: return "proxy";
    case FetchError::cut_short: return "cut_short";
    case FetchError::too_big: return "too_big";
    case FetchError::out_of_memory: return "out_of_memory";
    case FetchError::connection: return "connection";
    case FetchError::bad_response: return "bad_response";
    case FetchError::setup: return "setup";
    case FetchError::other: return "other";
  }
  // A value outside the listed enumerators, such as one cast from an integer, falls out of the
  // switch and reads as "other". The function therefore always returns a non-empty word for an
  // actual error.
  return "other";
}

std::string_view visit_outcome_word(VisitOutcome outcome) {
  switch (outcome) {
    case VisitOutcome::listed: return "listed";
    case VisitOutcome::download: return "download";
    case VisitOutcome::beyond_depth: return "beyond_depth";
    case VisitOutcome::not_http: return "not_http";
    case VisitOutcome::duplicate_address: return "duplicate_address";
    case VisitOutcome::duplicate_content: return "duplicate_content";
    case VisitOutcome::empty: return "empty";
    case VisitOutcome::stopped: return "stopped";
  }
  // In the same way, an outcome value outside the listed ones reads as "stopped" rather than as
  // nothing.
  return "stopped";
}

}  // namespace tovarin
