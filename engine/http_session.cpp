#include "engine/http_session.h"

namespace tovarin {

CURL* HttpSession::handle() {
  if (handle_ != nullptr) return handle_;
  if (!global_ready_) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    global_ready_ = true;
  }
  handle_ = curl_easy_init();
  return handle_;
}

void HttpSession::close() {
  if (handle_ != nullptr) {
    curl_easy_cleanup(handle_);
    handle_ = nullptr;
  }
  if (global_ready_) {
    curl_global_cleanup();
    global_ready_ = false;
  }
}

}  // namespace tovarin
