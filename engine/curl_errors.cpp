/*
 * Maps a libcurl result code to one FetchError with a single switch. Codes are grouped by what
 * failed: the name look-up, the proxy, the connection, TLS, the answer itself, the address, memory
 * or a stop. A code that is not listed becomes FetchError::other, and CURLE_OK becomes none.
 */
#include "engine/curl_errors.h"

namespace tovarin {

FetchError error_of(CURLcode code, bool through_proxy) {
  switch (code) {
    case CURLE_OK:
      return FetchError::none;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FetchError::dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return FetchError::proxy;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, libcurl's connection goes to the proxy, so a refused connection means the
      // proxy failed; the target server was never reached.
      return through_proxy ? FetchError::proxy : FetchError::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchError::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return FetchError::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // The transfer ended with a body of another size than the server announced, so it counts with
    // send and receive errors as a connection lost mid-transfer.
    case CURLE_PARTIAL_FILE:
      return FetchError::connection;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    // The address's scheme was checked before: this is an answer without a
    // status line (HTTP/0.9), which libcurl refuses.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return FetchError::bad_response;
    case CURLE_URL_MALFORMAT:
      return FetchError::bad_address;
    case CURLE_OUT_OF_MEMORY:
      return FetchError::out_of_memory;
    case CURLE_ABORTED_BY_CALLBACK:
      return FetchError::cut_short;
    default:
      return FetchError::other;
  }
}

}  // namespace tovarin
