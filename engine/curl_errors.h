#pragma once
// The failure a libcurl result code stands for, as one of the program's
// error words (FetchError). Internal to the page fetch.

#include <curl/curl.h>

#include "engine/page_result.h"

namespace tovarin {

// The failure a libcurl result code stands for. Through a proxy, the
// connection libcurl makes is the one to the proxy.
FetchError error_of(CURLcode code, bool through_proxy);

}  // namespace tovarin
