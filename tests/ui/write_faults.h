#pragma once
// Real write failures for the tests of saving the list, made to this process
// rather than simulated: a folder without write permission, and a file size
// limit that cuts a write short.

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tovarin::test {

// Root writes anywhere: only a file system user without its rights meets a
// folder's permissions. Per thread, and the save runs in the test's thread.
inline void act_as_nobody() { setfsuid(geteuid() == 0 ? 65534 : geteuid()); }
inline void act_as_myself() { setfsuid(geteuid()); }

// Files of this process may grow to `bytes` at most between impose() and
// lift(): a write beyond fails with EFBIG, as SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : bytes_(bytes) {}

  void impose() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignored, &saved_action_);
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    rlimit small = saved_limit_;
    small.rlim_cur = bytes_;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  void lift() {
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
  }

 private:
  rlim_t bytes_;
  struct sigaction saved_action_ {};
  rlimit saved_limit_{};
};

}  // namespace tovarin::test
