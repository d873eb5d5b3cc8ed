/*
 * Serves the pages of make_web_site on `server` and keeps each body by request target, then
 * scripts "/rJ" and "/xJ" for J from 1 to `pages`, picking each one's shape from J alone. That
 * keeps the same redirections and failures for a given `pages`, whatever the seed. The returned
 * map holds only what make_web_site handed over: the root and the "/pJ" pages.
 */
#include "tests/support/faulty_web.h"

#include "tests/support/generated_site.h"

namespace tovarin::test {

std::map<std::string, std::string> serve_faulty_web(ScriptedServer& server, const std::string& host,
                                                    std::size_t pages, std::uint32_t seed) {
  std::map<std::string, std::string> bodies;
  make_web_site(
      [&](const std::string& target, const std::string& body) {
        server.add_page(target, body);
        bodies[target] = body;
      },
      host, pages, 3, seed);
  const std::string origin = "http://" + host;
  for (std::size_t j = 1; j <= pages; ++j) {
    const std::string n = std::to_string(j);
    // The target of a redirection. For example, with 10 pages and J = 3 it is 1 + 21 % 10 = 2.
    const std::string other = std::to_string(1 + (j * 7) % pages);
    // J % 4 picks the shape: 0 goes to a page, 1 goes with 301 to another "/r" (chains and loops),
    // 2 goes to a download, and 3 is left unserved.
    switch (j % 4) {
      case 0: server.add_redirect("/r" + n, origin + "/p" + other); break;
      case 1: server.add_redirect("/r" + n, origin + "/r" + other, 301); break;
      case 2: server.add_redirect("/r" + n, origin + "/d" + other + ".zip"); break;
      default: break;  // a 404 page
    }
    const std::string page =
        ScriptedServer::response(200, std::string(300 + j, 'x'), {{"Content-Length", std::to_string(300 + j)}});
    // J % 5 equal to 3 or 4 leaves "/xJ" unserved. Each body is at least 301 bytes, so a close 40
    // bytes before the end falls inside the body.
    switch (j % 5) {
      case 0: server.add_fault("/x" + n, {ServerReply::Kind::kResetAfter, page, 0, {}}); break;
      case 1: server.add_fault("/x" + n, {ServerReply::Kind::kResetAfter, page, page.find("xx"), {}}); break;
      case 2: server.add_fault("/x" + n, {ServerReply::Kind::kCloseAfter, page, page.size() - 40, {}}); break;
      default: break;
    }
  }
  return bodies;
}

}  // namespace tovarin::test
