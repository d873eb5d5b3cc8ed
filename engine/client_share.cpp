#include "engine/client_share.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <utility>

namespace tovarin {

ClientShare::ClientShare(std::string ca_file) : ca_file_(std::move(ca_file)) {
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  const bool ready = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientShare::lock) == CURLSHE_OK &&
                     curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientShare::unlock) == CURLSHE_OK &&
                     curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                     curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                     curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ready) {
    // Fetches go on without sharing sessions: slower, never less safe.
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

ClientShare::~ClientShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
  // Connections still holding the store keep their own reference to it.
  if (store_ != nullptr) X509_STORE_free(store_);
}

bool ClientShare::attach(CURL* curl) {
  // No CA file or directory for libcurl to read per connection: the
  // context callback gives each connection this share's store instead.
  const bool trusted = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ClientShare::on_ssl_context) == CURLE_OK &&
                       curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
  if (!trusted) return false;
  return share_ == nullptr || curl_easy_setopt(curl, CURLOPT_SHARE, share_) == CURLE_OK;
}

void ClientShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ClientShare*>(self)->locks_[data].lock();
}

void ClientShare::unlock(CURL*, curl_lock_data data, void* self) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ClientShare*>(self)->locks_[data].unlock();
}

CURLcode ClientShare::on_ssl_context(CURL*, void* ssl_context, void* self) {
  X509_STORE* store = static_cast<ClientShare*>(self)->store();
  // Without a store no certificate could be trusted: the connection is not
  // even tried, as libcurl does with a CA file it cannot read.
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The context takes a reference of its own.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

X509_STORE* ClientShare::store() {
  std::call_once(store_once_, [this] {
    ++store_reads_;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return;
    // The system's store is found as OpenSSL's tools find it, so that
    // SSL_CERT_FILE and SSL_CERT_DIR work here as they do there.
    const bool loaded = ca_file_.empty() ? X509_STORE_set_default_paths(store) == 1
                                         : X509_STORE_load_file(store, ca_file_.c_str()) == 1;
    // The flags libcurl sets on the store it reads itself: an intermediate
    // certificate in the store may anchor a chain, and chains are built from
    // the store's certificates before those the server sent.
    if (!loaded || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) != 1) {
      X509_STORE_free(store);
      return;
    }
    store_ = store;
  });
  return store_;
}

}  // namespace tovarin
