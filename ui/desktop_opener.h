#pragma once
// Opens an address with the desktop's opener (xdg-open, which hands it to
// the user's browser) and tells the user when the desktop could not open it.
//
// The opener runs as a child of the program. It ends at once when it fails
// (no opener, no program for web addresses) and reports that with a non-zero
// status; a browser it starts may keep it running as long as the browser
// runs. So an opener that fails within kOpenerVerdictTime is told in a
// message box (kOpenFailedBoxName), in Chinese; one still running then, or
// ending well, has opened the address. What the opener writes goes to the
// program's own standard output and error, as before.
//
// Thread: the window's thread only; the box appears from the event loop when
// the opener's end is handled, modal to the whole program.

#include <QString>
#include <chrono>

namespace tovarin {

inline constexpr char kOpenFailedBoxName[] = "open_failed_box";
inline constexpr std::chrono::milliseconds kOpenerVerdictTime{10000};

// Starts the desktop's opener for `address` (passed as one argument, as it
// stands) and returns without waiting.
void open_in_desktop(const QString& address);

// The box's text for an address that could not be opened.
QString open_failed_text(const QString& address);

}  // namespace tovarin
