#pragma once
// A generated web served by a scripted server with every shape a crawl must
// get right: key collisions, repeated lengths, downloads, pages nobody serves
// (make_web_site), and on top of it redirections (to pages, to other
// redirections, to a download, in a loop) and failures (no answer byte, a
// reset after the headers, a body cut short).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tests/support/scripted_server.h"

namespace tovarin::test {

// Serves the web of make_web_site(`host`, `pages`, 3 links a page, `seed`)
// on `server`, "/rJ" as redirections and "/xJ" as failures. The bodies of
// the root and the "/pJ" pages by request target.
std::map<std::string, std::string> serve_faulty_web(ScriptedServer& server, const std::string& host,
                                                    std::size_t pages, std::uint32_t seed);

}  // namespace tovarin::test
