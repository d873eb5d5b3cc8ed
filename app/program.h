#pragma once
// The program's start and orderly end.

#include <functional>
#include <vector>

namespace tovarin {

// Exit status of a start that failed (no libcurl, no window system, no
// memory): -1 as the process sees it.
inline constexpr int kFailedStartStatus = 255;

// Routines without result that run once each, in the order added, at the
// orderly end of the program.
using ExitRoutines = std::vector<std::function<void()>>;

// Runs the whole program: sets libcurl up for the process (a start that
// fails when it cannot), prepares the window system, makes the crawl
// engine, registers its release, creates the main window (whose created event
// loads the download types), shows it and runs the event loop; then the
// orderly end: the exit routines in order, the desktop's proxy decision
// ended, the window system taken down, the crawl's parts released (HTTP
// sessions live only during a crawl), libcurl taken down. Returns the process's exit status: 0
// after an orderly end, kFailedStartStatus when the start failed (after a
// message on standard error). When a question to the desktop's proxy
// settings is still under way at the end and does not come back within a
// fraction of a second, the process ends at once (_exit) with that status
// instead of returning, since Qt can be taken down neither under it nor
// after it (see ProxyDecider::end).
int program_start(int argc, char** argv);

// Why the window system cannot be prepared in this environment, or empty
// when it can be tried. The xcb and wayland platforms need a display to
// connect to; without one Qt would abort the process.
const char* missing_display_reason();

}  // namespace tovarin
