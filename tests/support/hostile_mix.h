#pragma once
// A generated web (make_web_site) whose "/xJ" addresses, and every fifth
// page "/pJ", each meet a fault chosen by J alone, so that every way of crawling it (one page at a time,
// side by side, in the window, tovarin-crawl) meets the same faults and must
// list and count the same:
//   a reset before any answer, a reset in the middle of the headers, a stall
//   then the rest, a drip of one byte at a time, a close without an answer,
//   headers that never end (until the client's bound on them), a body longer
//   and one shorter than its Content-Length, a redirection to a refused port,
//   and a redirection to a second server whose HTTP/1.1 keep-alive answer is
//   followed by a close.
// The second server ("/kJ" on `keep_alive_host`) is the only one that keeps
// connections: a kept connection changes how the first server's bodies that
// misstate their length would be framed, which would depend on the order of
// the requests.
//
// Each fault's answer is the same whichever request brings it, and nothing
// of it depends on time (a reset comes before any body byte, a stall is
// shorter than every time-out), so the crawl's listing and counters depend
// on the site alone.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/scripted_server.h"

namespace tovarin::test {

// The kinds of fault, in the order "/xJ" takes them (J modulo their count).
inline constexpr std::size_t kHostileFaultKinds = 10;

// The fault of a request target: "/xJ" has fault J modulo
// kHostileFaultKinds, "/pJ" with J a multiple of 5 fault J / 5 modulo that;
// kHostileFaultKinds for a target without one.
std::size_t hostile_fault_of(const std::string& target);

// Serves the web of make_web_site(`host`, `pages`, 3 links a page, `seed`)
// on `site` with the faults above, "/rJ" as redirections, and the keep-alive
// pages on `keep_alive_site` (reached as http://KEEP_ALIVE_HOST/kJ).
void serve_hostile_mix(ScriptedServer& site, ScriptedServer& keep_alive_site, const std::string& host,
                       const std::string& keep_alive_host, std::size_t pages, std::uint32_t seed);

}  // namespace tovarin::test
