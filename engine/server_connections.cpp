/*
 * Keeps one record per libcurl socket, holding its owner, peer address, route, use and freshness,
 * and holds a bounded memory of what each server and route has shown, all under one mutex. opened
 * and closed bracket a socket's life as libcurl reports it. begin_fetch, answered and end_fetch
 * move a fetcher's connections through awaiting, answered and idle in that order, and answered is
 * where a server is judged to serve several connections or one. end_fetch and release_if_blocking
 * shut idle connections that another fetch on a new connection waits behind. Shutting only marks
 * the record; closed erases it later.
 */
#include "engine/server_connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tovarin {

PeerAddress PeerAddress::of(const curl_sockaddr& address) {
  PeerAddress peer;
  peer.family = address.family;
  // A longer addrlen is clamped to the storage, and length records how many bytes were actually
  // copied.
  peer.length = std::min<socklen_t>(address.addrlen, sizeof peer.bytes);
  std::memcpy(&peer.bytes, &address.addr, peer.length);
  return peer;
}

// Bytes are compared only over the shared length, so two addresses are one key exactly when
// family, length and those bytes all agree.
bool PeerAddress::operator<(const PeerAddress& other) const {
  if (family != other.family) return family < other.family;
  if (length != other.length) return length < other.length;
  return std::memcmp(&bytes, &other.bytes, length) < 0;
}

namespace {

// Equality is derived from operator< so that it matches the keys of servers_.
bool same_peer(const PeerAddress& a, const PeerAddress& b) { return !(a < b) && !(b < a); }

}  // namespace

ServerConnections::Server& ServerConnections::server(const PeerAddress& peer) {
  // Once kRemembered (512) servers are known, a new peer clears the whole map instead of evicting
  // one. Everything learnt of every server then has to be learnt again. A peer already known never
  // triggers the clear.
  if (servers_.size() >= kRemembered && servers_.find(peer) == servers_.end()) servers_.clear();
  return servers_[peer];
}

// The shut flag makes this idempotent, so the open count drops once per connection. closed skips
// the count for a shut record, and the record stays until closed erases it.
void ServerConnections::shut(curl_socket_t socket, Connection& connection) {
  if (connection.shut) return;
  shutdown(socket, SHUT_RDWR);
  connection.shut = true;
  count_.closed();
}

void ServerConnections::shut_idle(const PeerAddress& peer, const void* keep_owner) {
  for (auto& [socket, connection] : connections_) {
    if (connection.use == Use::idle && connection.owner != keep_owner && same_peer(connection.peer, peer))
      shut(socket, connection);
  }
}

// Only other owners' fresh, unshut connections still awaiting their first answer count. longest
// only grows, so callers start it at zero.
bool ServerConnections::someone_waits(const PeerAddress& peer, const void* owner, Clock::duration& longest) const {
  bool waits = false;
  const auto now = Clock::now();
  for (const auto& [socket, connection] : connections_) {
    // A request on a kept connection is not kept waiting by another
    // connection: its server is serving it already.
    if (connection.owner == owner || connection.shut || connection.use != Use::awaiting || !connection.fresh ||
        !same_peer(connection.peer, peer))
      continue;
    waits = true;
    longest = std::max(longest, now - connection.since);
  }
  return waits;
}

ServerConnections::Clock::duration ServerConnections::patience(const Server& server) const {
  // Patience is twice the slowest fresh answer seen, never under kLeastPatience. A 1 ms
  // fresh_answer gives 3 ms; a 5 ms one gives 10 ms.
  return std::max<Clock::duration>(kLeastPatience, 2 * server.fresh_answer);
}

void ServerConnections::opened(const void* owner, curl_socket_t socket, const PeerAddress& peer,
                               const std::string& route) {
  // tell is decided under the lock, but the hook runs only after the lock is released.
  bool tell = false;
  {
    MutexLock lock(mutex_);
    // Whatever throws here (memory) leaves no record of the socket behind.
    const Server& known = server(peer);
    Connection connection{owner, peer, route, Use::awaiting, true, false, false, Clock::now()};
    // insert_or_assign replaces any stale record left under a reused socket number.
    connections_.insert_or_assign(socket, std::move(connection));
    count_.opened();
    // On a one-at-a-time server, every idle connection there is shut at once; nullptr spares no
    // owner. On an undecided server, the hook is raised only when another owner holds an open idle
    // connection to the same peer.
    if (known.one) {
      shut_idle(peer, nullptr);
    } else if (!known.several) {
      for (const auto& [other_socket, other] : connections_) {
        if (other.use == Use::idle && !other.shut && other.owner != owner && same_peer(other.peer, peer)) tell = true;
      }
    }
  }
  if (tell && waiting_hook_) waiting_hook_();
}

void ServerConnections::closed(curl_socket_t socket) {
  MutexLock lock(mutex_);
  const auto found = connections_.find(socket);
  // A socket with no record here is ignored.
  if (found == connections_.end()) return;
  if (!found->second.shut) count_.closed();
  connections_.erase(found);
}

// The first idle connection of the same route is reused, marked awaiting and not fresh because it
// was kept. Every other idle one is shut, a second of the same route included.
bool ServerConnections::begin_fetch(const void* owner, const std::string& route) {
  MutexLock lock(mutex_);
  bool kept = false;
  for (auto& [socket, connection] : connections_) {
    if (connection.owner != owner || connection.shut || connection.use != Use::idle) continue;
    if (!kept && connection.route == route) {
      kept = true;
      connection.use = Use::awaiting;
      connection.fresh = false;
      connection.since = Clock::now();
    } else {
      shut(socket, connection);
    }
  }
  return kept;
}

void ServerConnections::answered(const void* owner) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  for (auto& [socket, connection] : connections_) {
    if (connection.owner != owner || connection.shut || connection.use != Use::awaiting) continue;
    connection.use = Use::answered;
    // Only fresh connections teach anything about the server. fresh_answer keeps the slowest first
    // answer, which sets patience.
    if (!connection.fresh) continue;
    Server& known = server(connection.peer);
    known.fresh_answer = std::max(known.fresh_answer, now - connection.since);
    if (known.several) continue;
    // Another connection the server holds open (kept, idle or carrying a
    // request) did not keep it from answering this one.
    for (const auto& [other_socket, other] : connections_) {
      // Another owner's open connection to the same peer that is idle or was kept shows the server
      // answered alongside it. This sets several and clears one.
      if (other.owner != owner && !other.shut && (other.use == Use::idle || !other.fresh) &&
          same_peer(other.peer, connection.peer)) {
        known.several = true;
        known.one = false;
      }
    }
    // one is concluded only when idle connections were shut for this very connection and it was
    // then answered with no kept connection beside it.
    if (!known.several && connection.released_for) known.one = true;
  }
}

void ServerConnections::acknowledge_now(const void* owner) {
  MutexLock lock(mutex_);
  for (const auto& [socket, connection] : connections_) {
    if (connection.owner != owner || connection.shut || connection.use != Use::answered) continue;
    // A failure only costs the wait.
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

void ServerConnections::end_fetch(const void* owner) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  for (auto& [socket, connection] : connections_) {
    // Every open connection of the owner goes idle whatever its use, and since restarts at this
    // moment.
    if (connection.owner != owner || connection.shut) continue;
    connection.use = Use::idle;
    connection.since = now;
    const Server& known = server(connection.peer);
    Clock::duration longest{0};
    // On a server known to serve one at a time, a connection going idle while another owner waits
    // there is shut at once.
    if (known.one && !known.several && someone_waits(connection.peer, owner, longest)) shut(socket, connection);
  }
}

ServerConnections::Clock::duration ServerConnections::release_if_blocking(const void* owner) {
  MutexLock lock(mutex_);
  // The result stays max() when none of owner's idle connections stands in anyone's way.
  Clock::duration next = Clock::duration::max();
  for (auto& [socket, connection] : connections_) {
    if (connection.owner != owner || connection.shut || connection.use != Use::idle) continue;
    const Server& known = server(connection.peer);
    if (known.several) continue;
    Clock::duration longest{0};
    if (!someone_waits(connection.peer, owner, longest)) continue;
    const Clock::duration wait = patience(known);
    // On an undecided server, the connection is held until the wait reaches patience, and the
    // remaining time is returned. For example, patience 10 ms and a 4 ms wait give 6 ms; next
    // keeps the smallest such time. A one-at-a-time server is released at once.
    if (!known.one && longest < wait) {
      next = std::min(next, wait - longest);
      continue;
    }
    shut(socket, connection);
    // If the waiting fetch is answered now, its server serves one
    // connection at a time.
    for (auto& [other_socket, other] : connections_) {
      // Every fresh awaiting connection to that peer is marked, whatever its owner, so answered
      // can conclude one.
      if (other.use == Use::awaiting && other.fresh && same_peer(other.peer, connection.peer))
        other.released_for = true;
    }
  }
  return next;
}

void ServerConnections::cut_all(const void* owner) {
  MutexLock lock(mutex_);
  for (auto& [socket, connection] : connections_) {
    // Already shut connections are left as they are by shut.
    if (connection.owner == owner) shut(socket, connection);
  }
}

bool ServerConnections::keeps_alive(const std::string& route) const {
  MutexLock lock(mutex_);
  const auto found = keeps_alive_.find(route);
  // A route never learnt reads as false.
  return found != keeps_alive_.end() && found->second;
}

void ServerConnections::learn_keeps_alive(const std::string& route, bool keeps) {
  MutexLock lock(mutex_);
  // This is the same bounded memory as servers_: a new route past kRemembered clears every learnt
  // route.
  if (keeps_alive_.size() >= kRemembered && keeps_alive_.find(route) == keeps_alive_.end()) keeps_alive_.clear();
  keeps_alive_[route] = keeps;
}

bool ServerConnections::TEST_serves_several(const PeerAddress& peer) const {
  MutexLock lock(mutex_);
  // An unknown peer reads as neither several nor one.
  const auto found = servers_.find(peer);
  return found != servers_.end() && found->second.several;
}

bool ServerConnections::TEST_serves_one(const PeerAddress& peer) const {
  MutexLock lock(mutex_);
  const auto found = servers_.find(peer);
  return found != servers_.end() && found->second.one;
}

}  // namespace tovarin
