#pragma once
// libcurl's global set-up, made once per program by its main.
//
// curl_global_init sets up what libcurl builds on (OpenSSL's tables, the
// name resolver) for the whole process, and curl_global_cleanup takes it
// down. Both touch process-wide state that other threads may be using, so
// a program does each once: the set-up first thing in main, before any
// thread exists, and the clean-up last, after every thread that fetched has
// ended. Every HttpSession and ClientShare of the program relies on it and
// calls neither.
//
//   int main(int argc, char** argv) {
//     const tovarin::CurlGlobal curl(argc > 0 ? argv[0] : "tovarin-crawl");
//     ...   // threads, fetches; all ended before main returns
//   }

namespace tovarin {

// Exit status of a test or benchmark program whose libcurl cannot be set up
// (tovarin-crawl gives that failure a status of its own,
// tools/tovarin-crawl/exit_status.h, and the window's start its own).
inline constexpr int kCurlSetupFailedStatus = 1;

class CurlGlobal {
 public:
  // Sets libcurl up (CURL_GLOBAL_DEFAULT); ready() tells whether it could.
  CurlGlobal();
  // Sets libcurl up, or else refuses to start, as curl's own tool does:
  // prints "PROGRAM: cannot start: libcurl cannot be set up (REASON)" on
  // standard error and ends the process with kCurlSetupFailedStatus
  // (std::exit: nothing of the program has started yet).
  explicit CurlGlobal(const char* program);
  // Takes libcurl down when it was set up. No fetch may be under way.
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  bool ready() const { return code_ == 0; }
  // libcurl's text for why the set-up failed ("No error" when it did not).
  const char* reason() const;

 private:
  int code_;  // a CURLcode
};

}  // namespace tovarin
