#pragma once
// A server program (nginx, squid) run in the background for tests and
// benchmarks: in a process group of its own, so that a last-resort kill
// reaches its workers too; ended by the kernel when the process that started
// it ends, even when that one is killed; its standard output and error
// written to a file. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::test {

// Whether something accepts TCP connections on address:port right now.
bool accepts_connections(const std::string& address, std::uint16_t port);

// A TCP port on `address` that nothing listens on at the moment of asking
// (the kernel's choice for a bind to port 0); 0 when none could be had.
std::uint16_t free_port(const std::string& address);

// Starts argv[0] (a path) with the given arguments, standard input from
// /dev/null, standard output and error written to `output_file`. Returns its
// process id; throws std::runtime_error when it cannot be started.
pid_t spawn_server(const std::vector<std::string>& argv, const std::filesystem::path& output_file);

// Whether `pid` has ended; reaps it and stores its wait status in `status`.
bool server_exited(pid_t pid, int& status);

// Waits up to `limit` for `pid` to end; true when it has been reaped.
bool reap_within(pid_t pid, std::chrono::steady_clock::duration limit);

// Stops `pid`: `first_signal`, up to `grace` for it to end, then SIGTERM and
// 2 s, then SIGKILL to its whole process group.
void stop_server(pid_t pid, int first_signal, std::chrono::steady_clock::duration grace);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The lines of a file (a log), without their line feeds.
std::vector<std::string> file_lines(const std::filesystem::path& path);

}  // namespace tovarin::test
