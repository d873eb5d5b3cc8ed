#include "tests/support/hostile_mix.h"

#include <chrono>
#include <utility>

#include "tests/support/generated_site.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

ServerReply reply(ServerReply::Kind kind, std::string bytes, std::size_t count, std::chrono::milliseconds interval) {
  return ServerReply{kind, std::move(bytes), count, interval, 0ms};
}

// Serves `target` with fault `kind` (0 to kHostileFaultKinds - 1); `j` makes
// its bodies and addresses its own.
void serve_fault(ScriptedServer& site, ScriptedServer& keep_alive_site, const std::string& keep_alive_host,
                 const std::string& target, std::size_t kind, std::size_t j) {
  const std::string n = std::to_string(j);
  // A body of its own length, framed as HTTP/1.0 with its length.
  const std::string body(300 + j, 'x');
  const std::string page = ScriptedServer::response(200, body, {{"Content-Length", std::to_string(body.size())}});
  const std::string headers = page.substr(0, page.find("\r\n\r\n") + 4);
  switch (kind) {
    case 0:  // a reset before any answer
      site.add_fault(target, reply(ServerReply::Kind::kResetAfter, page, 0, 0ms));
      break;
    case 1:  // a reset in the middle of the headers: no body byte ever
      site.add_fault(target, reply(ServerReply::Kind::kResetAfter, page, headers.size() / 2, 0ms));
      break;
    case 2:  // a stall, then the rest of the body
      site.add_fault(target, reply(ServerReply::Kind::kDrip, page, headers.size() + body.size() / 2, 150ms));
      break;
    case 3: {  // one byte at a time
      const std::string small(40 + j % 50, 'd');
      site.add_fault(target, reply(ServerReply::Kind::kDrip, ScriptedServer::response(200, small), 1, 1ms));
      break;
    }
    case 4:  // a close without an answer
      site.add_fault(target, reply(ServerReply::Kind::kCloseAfter, page, 0, 0ms));
      break;
    case 5: {  // header lines that never end, as far as the client reads
      std::string endless = "HTTP/1.0 200 OK\r\n";
      while (endless.size() < (std::size_t{512} << 10)) endless += "X-Filler: " + std::string(100, 'h') + "\r\n";
      site.add_fault(target, reply(ServerReply::Kind::kDrip, endless, 16 << 10, 0ms));
      break;
    }
    case 6:  // a body longer than its Content-Length
      site.add_raw(target, ScriptedServer::response(200, body, {{"Content-Length", std::to_string(body.size() / 2)}}));
      break;
    case 7:  // a body shorter than its Content-Length
      site.add_raw(target, ScriptedServer::response(200, body, {{"Content-Length", std::to_string(body.size() * 2)}}));
      break;
    case 8:  // a redirection to a port where nothing listens
      site.add_redirect(target, "http://127.0.0.1:1/refused" + n);
      break;
    default: {  // a keep-alive answer on the other server, then its close
      site.add_redirect(target, "http://" + keep_alive_host + "/k" + n);
      const std::string kept(200 + j, 'k');
      keep_alive_site.add_raw("/k" + n, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                            std::to_string(kept.size()) + "\r\nConnection: keep-alive\r\n\r\n" + kept);
      break;
    }
  }
}

}  // namespace

std::size_t hostile_fault_of(const std::string& target) {
  const bool x = target.rfind("/x", 0) == 0;
  const bool p = target.rfind("/p", 0) == 0;
  if ((!x && !p) || target.size() < 3 || target.find_first_not_of("0123456789", 2) != std::string::npos) {
    return kHostileFaultKinds;
  }
  const std::size_t j = std::stoul(target.substr(2));
  if (x) return j % kHostileFaultKinds;
  return j % 5 == 0 ? j / 5 % kHostileFaultKinds : kHostileFaultKinds;
}

void serve_hostile_mix(ScriptedServer& site, ScriptedServer& keep_alive_site, const std::string& host,
                       const std::string& keep_alive_host, std::size_t pages, std::uint32_t seed) {
  make_web_site([&](const std::string& target, const std::string& body) { site.add_page(target, body); }, host,
                pages, 3, seed);
  const std::string origin = "http://" + host;
  for (std::size_t j = 1; j <= pages; ++j) {
    const std::string n = std::to_string(j);
    const std::string other = std::to_string(1 + (j * 7) % pages);
    switch (j % 3) {
      case 0: site.add_redirect("/r" + n, origin + "/p" + other); break;
      case 1: site.add_redirect("/r" + n, origin + "/d" + other + ".zip"); break;
      default: break;  // a 404 page
    }
    for (const std::string& target : {"/x" + n, "/p" + n}) {
      const std::size_t kind = hostile_fault_of(target);
      if (kind < kHostileFaultKinds) serve_fault(site, keep_alive_site, keep_alive_host, target, kind, j);
    }
  }
}

}  // namespace tovarin::test
