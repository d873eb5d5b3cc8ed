#pragma once
// Why a crawl in the window listed nothing, in words its user understands.
//
// When a crawl ends with nothing listed, its first visit, the start
// address's (the first row of the window's visit report), says why: the
// address is no http address, the depth is below 0, the host name does not
// resolve, the connection was refused, the certificate was not trusted, no
// answer came in time, the page was empty.
//
// Thread: the window's thread.

#include <QString>
#include <cstdint>

#include "engine/page_result.h"
#include "engine/text.h"
#include "engine/visit_observer.h"

namespace tovarin {

// What became of a crawl's start address.
struct StartVisit {
  Text address;
  VisitOutcome outcome = VisitOutcome::stopped;
  // How its fetch went; a default (no status, no error) when it was not
  // fetched.
  FetchDetails fetch;
};

// What a fetch error means, in Chinese, as a clause without a full stop
// ("无法解析主机名", "连接被拒绝", ...); empty for FetchError::none.
QString fetch_error_reason(FetchError error);

// Why a crawl whose start visit was `start` listed nothing, in Chinese, as
// one sentence ending in "。"; `depth_limit` is the crawl's depth. Empty when
// the start visit listed its address or was stopped (the user stopped the
// crawl: nothing went wrong).
QString start_failure_reason(const StartVisit& start, std::int32_t depth_limit);

}  // namespace tovarin
