#pragma once
// What the fetches of a program share, whichever thread makes them: the
// trust store, read once, libcurl's share of TLS sessions and resolved host
// names, and their connections by server (engine/server_connections.h).
//
// libcurl on its own reads the whole CA bundle again for every TLS
// connection (about 140 certificates decoded from PEM, some 25 ms of CPU a
// connection), and keeps the TLS sessions of each easy handle to itself.
// Every new connection paid that again.
// A ClientShare reads the store once, at the first TLS connection, hands it
// to every connection of every handle attached to it, and lets a connection
// resume the TLS session another one left, on any thread.
//
// Verification is as strict as libcurl's own: the same chain checks against
// the same certificates (with libcurl's partial-chain and trusted-first
// flags), the host name checked by libcurl after the handshake.
//
// The store: `ca_file` when one is given (tests trust their own CA so);
// otherwise the system's, found as OpenSSL's own tools find it: the file
// named by SSL_CERT_FILE and the directories named by SSL_CERT_DIR when they
// are set, else OpenSSL's default file and directory (on Debian, the
// ca-certificates bundle and /etc/ssl/certs).
//
// Threading: attach() on the thread that owns the handle; the callbacks
// libcurl makes through the share may come from any thread at once.
// Lifetime: the share must outlive every handle attached to it (a
// PageFetcher holds a shared_ptr to it for that reason).
// libcurl's global set-up is the program's: its main must have called
// curl_global_init (made its CurlGlobal, engine/curl_global.h) before the
// first share is made, and call curl_global_cleanup only after the last one
// has gone. A share calls neither.
//
//   auto share = std::make_shared<ClientShare>();
//   PageFetcher a(options, nullptr, share), b(options, nullptr, share);

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "engine/server_connections.h"
#include "engine/mutex.h"
#include "engine/thread_annotations.h"

namespace tovarin {

class ClientShare {
 public:
  explicit ClientShare(std::string ca_file = {});
  ~ClientShare();
  ClientShare(const ClientShare&) = delete;
  ClientShare& operator=(const ClientShare&) = delete;

  // Has `curl` keep its TLS sessions and resolved names here and trust this
  // share's store on every TLS connection. False when libcurl refused (the
  // handle is then not fit for fetching). Without libcurl's share (it could
  // not be made) the handle keeps its sessions to itself.
  bool attach(CURL* curl);

  // The connections of every fetcher that shares this, by server, and
  // counted together.
  ServerConnections& servers() { return servers_; }
  ConnectionCount& connections() { return servers_.count(); }
  const ConnectionCount& connections() const { return servers_.count(); }

  // How often the trust store was read (0 or 1).
  int TEST_store_reads() const { return store_reads_.load(); }

 private:
  // libcurl takes one of locks_ before it touches the shared data of that
  // kind and gives it back after, in two calls: the analysis cannot follow
  // a lock held from one function into another, and none of this object's
  // members is guarded by these locks (the data is libcurl's).
  static void lock(CURL* curl, curl_lock_data data, curl_lock_access access, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static void unlock(CURL* curl, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static CURLcode on_ssl_context(CURL* curl, void* ssl_context, void* self);
  // The store, read at the first call; nullptr when it could not be made.
  X509_STORE* store();

  const std::string ca_file_;
  CURLSH* share_ = nullptr;
  // One lock per kind of data libcurl shares.
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
  std::once_flag store_once_;
  X509_STORE* store_ = nullptr;  // written once under store_once_
  std::atomic<int> store_reads_{0};
  ServerConnections servers_;
};

}  // namespace tovarin
