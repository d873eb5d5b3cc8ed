#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// A pipe (or pseudo terminal) of the parent: both ends close with it unless
// taken.
struct Fds {
  int read = -1;
  int write = -1;
  Fds() = default;
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  ~Fds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take_read() { return std::exchange(read, -1); }
};

void make_pipe(Fds& fds) {
  int both[2];
  if (::pipe2(both, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  fds.read = both[0];
  fds.write = both[1];
}

// The master side of a pseudo terminal of 80 columns as `read`, its slave
// side as `write`.
void make_terminal(Fds& fds) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (openpty(&fds.read, &fds.write, nullptr, nullptr, &size) != 0)
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  fcntl(fds.read, F_SETFD, FD_CLOEXEC);
  fcntl(fds.write, F_SETFD, FD_CLOEXEC);
}

int open_or_throw(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// In the child of a program, before its exec: every signal at its default,
// none blocked. Only async-signal-safe calls.
void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child of a program: tells the parent why it could not start, and
// ends.
[[noreturn]] void report_and_exit(int status_fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string ChildResult::how_it_ended() const {
  if (timed_out) return "ran out of time and was killed";
  if (term_signal != 0) return "died of signal " + std::to_string(term_signal);
  return "exited with status " + std::to_string(exit_code);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  start(&argv, nullptr, options);
}

ChildProcess::ChildProcess(const std::function<int()>& body) { start(nullptr, &body, ChildOptions{}); }

void ChildProcess::start(const std::vector<std::string>* argv, const std::function<int()>* body,
                         const ChildOptions& options) {
  server_ = options.server;
  // Everything the child needs is made before the fork: after it, in a
  // process that may run other threads, the child of a program makes only
  // async-signal-safe calls.
  std::vector<std::string> args_text;
  std::vector<char*> args;
  if (argv != nullptr) {
    args_text = *argv;
    for (std::string& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
  }
  const std::string directory = options.working_directory.string();
  const int null_in = open_or_throw("/dev/null", O_RDONLY);
  Fds input;
  input.read = null_in;
  Fds out;
  Fds err;
  if (options.output_file.empty()) {
    make_pipe(out);
    if (options.error_stream == ErrorStream::terminal) {
      make_terminal(err);
    } else {
      make_pipe(err);
    }
  } else {
    out.write = open_or_throw(options.output_file.string(), O_WRONLY | O_CREAT | O_APPEND);
  }
  const int out_target = out.write;
  const int err_target = err.write >= 0 ? err.write : out.write;
  // The child of a program writes here why it could not start; the pipe
  // closes without a word at its exec.
  Fds exec_status;
  if (argv != nullptr) make_pipe(exec_status);

  // What this process's streams hold goes out now, not once more from the
  // copy that runs `body`.
  if (body != nullptr) std::fflush(nullptr);
  const pid_t parent = ::getpid();
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (server_) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out_target, STDOUT_FILENO);
    ::dup2(err_target, STDERR_FILENO);
    if (body != nullptr) {
      int code = 125;
      try {
        code = (*body)();
      } catch (...) {
      }
      ::_exit(code);
    }
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) report_and_exit(exec_status.write);
    reset_signals();
    ::execv(args[0], args.data());
    report_and_exit(exec_status.write);
  }
  // Its own process group from here on, whichever of the two calls
  // setpgid first.
  if (server_) ::setpgid(pid_, pid_);
  out_fd_ = out.take_read();
  err_fd_ = err.take_read();
  if (argv == nullptr) return;
  ::close(std::exchange(exec_status.write, -1));
  int error = 0;
  ssize_t got;
  while ((got = ::read(exec_status.read, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    reap(true);
    close_pipes();
    pid_ = -1;
    throw std::runtime_error("cannot start " + (*argv)[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill_all();
    reap(true);
  }
  close_pipes();
}

void ChildProcess::close_pipes() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

void ChildProcess::kill_all() {
  if (pid_ <= 0 || reaped_) return;
  if (server_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool ChildProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int count = 0;
  std::string* sinks[2];
  int* owners[2];
  if (out_fd_ >= 0) {
    fds[count] = {out_fd_, POLLIN, 0};
    sinks[count] = &result_.out;
    owners[count++] = &out_fd_;
  }
  if (err_fd_ >= 0) {
    fds[count] = {err_fd_, POLLIN, 0};
    sinks[count] = &result_.err;
    owners[count++] = &err_fd_;
  }
  if (count == 0) return false;
  const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
  if (ready <= 0) return false;
  for (int i = 0; i < count; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::reap(bool block) {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  pid_t done;
  while ((done = ::wait4(pid_, &status, block ? 0 : WNOHANG, &result_.usage)) < 0 && errno == EINTR) {
  }
  if (done == 0) return false;
  reaped_ = true;
  result_.elapsed = Clock::now() - started_;
  if (done == pid_) {
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::await_end(Clock::time_point deadline) {
  for (;;) {
    if (reap(false)) return true;
    const auto left = remaining(deadline);
    if (left.count() == 0) return false;
    // Its output while it runs; the pipes wake the wait when they close at
    // its end (unless it left a grandchild holding them).
    if (pipes_open()) {
      pump(std::min(left, std::chrono::milliseconds(10)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, 500us));
    }
  }
}

bool ChildProcess::running() { return !reap(false); }

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& ready,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready(result_.out)) {
    const auto left = remaining(deadline);
    if (left.count() == 0 || !pipes_open()) return false;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

void ChildProcess::send_signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ChildResult ChildProcess::take_result() {
  // Whatever is left in the pipes: what is there now (up to 64 MiB), not
  // what a grandchild holding them may still write.
  for (int reads = 0; reads < 1024 && pump(std::chrono::milliseconds(0)); ++reads) {
  }
  close_pipes();
  return result_;
}

ChildResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  if (!await_end(Clock::now() + timeout)) {
    result_.timed_out = true;
    kill_all();
    reap(true);
  }
  return take_result();
}

ChildResult ChildProcess::stop(int first_signal, std::chrono::milliseconds grace) {
  send_signal(first_signal);
  if (!await_end(Clock::now() + grace)) {
    send_signal(SIGTERM);
    if (!await_end(Clock::now() + 2s)) {
      kill_all();
      await_end(Clock::now() + 5s);
    }
  }
  return take_result();
}

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess child(argv);
  return child.finish(timeout);
}

}  // namespace tovarin::test
