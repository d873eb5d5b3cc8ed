/*
 * Holds curl_global_init's result code for the object's life and pairs it with
 * curl_global_cleanup.
 */
#include "engine/curl_global.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace tovarin {

CurlGlobal::CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}

CurlGlobal::CurlGlobal(const char* program) : CurlGlobal() {
  // On success the object is simply kept. Otherwise the process exits here, so no caller ever
  // holds a failed one.
  if (ready()) return;
  std::fprintf(stderr, "%s: cannot start: libcurl cannot be set up (%s)\n", program, reason());
  std::exit(kCurlSetupFailedStatus);
}

CurlGlobal::~CurlGlobal() {
  // Cleanup runs only after a successful init.
  if (ready()) curl_global_cleanup();
}

const char* CurlGlobal::reason() const { return curl_easy_strerror(static_cast<CURLcode>(code_)); }

}  // namespace tovarin
