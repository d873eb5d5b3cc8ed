#pragma once
// A child process of a test or a benchmark, the one way test support starts
// one: a program (tovarin-crawl, curl, wget, nginx, squid, openssl, Xvfb,
// ...) or a function run in a forked copy of this process. Its standard
// input is /dev/null; its standard output and error are captured through
// pipes, or written to a file for a server whose output nobody reads while it
// runs. Every wait is bounded; a child still running when the object goes is
// killed and reaped.
//
//   ChildResult r = run_child({TOVARIN_CRAWL_BINARY, site_start(kCommandSiteHost)}, 60s);
//   EXPECT_EQ(r.exit_code, 0);
//
//   ChildProcess nginx({"/usr/sbin/nginx", ...}, {.output_file = dir / "nginx.out", .server = true});
//   ... nginx.running() ...
//   nginx.stop(SIGQUIT, 5s);
//
// As everywhere in test support, a helper that cannot do its work throws
// std::runtime_error with the reason (here: a program that cannot be
// started); how the child ran (its exit status, its output, a crash, a
// time-out) comes back in a ChildResult for the test to check.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovarin::test {

struct ChildOptions {
  enum class ErrorStream { pipe, terminal };
  // Standard error: a pipe, or a pseudo terminal (of 80 columns), so that the
  // child sees a terminal; what it writes there is captured all the same,
  // with the terminal's line endings ("\r\n").
  ErrorStream error_stream = ErrorStream::pipe;
  // When not empty, standard output and error are appended to this file
  // rather than captured.
  std::filesystem::path output_file{};
  // The child's working directory; empty: this process's.
  std::filesystem::path working_directory{};
  // A server: in a process group of its own, so that a last-resort kill
  // reaches its workers too, and ended (SIGTERM) by the kernel when the
  // thread that started it ends, even when this process is killed.
  bool server = false;
};

struct ChildResult {
  bool timed_out = false;    // the wait ran out and the child was killed
  int exit_code = -1;        // -1 unless the child exited normally
  int term_signal = 0;       // the signal that ended it, 0 when it exited
  std::string out;           // everything it wrote to standard output
  std::string err;           // everything it wrote to standard error
  // Its resource use. ru_maxrss (KiB) is never below this process's resident
  // size when it started: the child begins as a copy of this process, and
  // the kernel keeps that size as the child's (bench/peak_memory.h measures
  // a child's peak alone).
  rusage usage{};
  std::chrono::steady_clock::duration elapsed{};  // from start to its end

  // "exited with status N", "died of signal N" or, after a time-out, "ran
  // out of time and was killed".
  std::string how_it_ended() const;
};

class ChildProcess {
 public:
  using ErrorStream = ChildOptions::ErrorStream;

  // Starts argv[0] (a path) with the given arguments and this process's
  // environment, every signal at its default and none blocked. Throws
  // std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Runs `body` in a forked copy of this process instead, its output
  // captured as a program's; the child exits with what `body` returns (125
  // when it throws).
  explicit ChildProcess(const std::function<int()>& body);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

  // Whether the child still runs; reaps it once it has ended.
  bool running();

  // Collects output until `ready` holds for the standard output so far, or
  // the child closes its output, or `timeout` passes; true when `ready` held.
  bool wait_for_output(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout);

  void send_signal(int signal);

  // Collects output until the child ends and reaps it; after `timeout` the
  // child is killed (SIGKILL) and the result says timed_out.
  ChildResult finish(std::chrono::milliseconds timeout);

  // Stops the child: `first_signal`, up to `grace` for it to end, then
  // SIGTERM and 2 s, then SIGKILL (to a server's whole process group), and
  // reaps it.
  ChildResult stop(int first_signal, std::chrono::milliseconds grace);

 private:
  using Clock = std::chrono::steady_clock;

  void start(const std::vector<std::string>* argv, const std::function<int()>* body, const ChildOptions& options);
  // Reads whatever the pipes hold, waiting at most `wait` for something;
  // false when nothing came or no pipe is open.
  bool pump(std::chrono::milliseconds wait);
  bool pipes_open() const { return out_fd_ >= 0 || err_fd_ >= 0; }
  // Reaps the child if it has ended (with `block`, waits for its end).
  bool reap(bool block);
  // Collects output until the child has ended and is reaped; false when
  // `deadline` comes first.
  bool await_end(Clock::time_point deadline);
  void kill_all();
  // What is left in the pipes, then the result.
  ChildResult take_result();
  void close_pipes();

  pid_t pid_ = -1;
  bool server_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
  ChildResult result_;
};

// Runs a program to its end (bounded by `timeout`) and returns what it did.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tovarin::test
