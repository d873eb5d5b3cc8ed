#pragma once
// The program's text on the X clipboard handed to the desktop's clipboard
// manager, for an end that skips the application object's destruction
// (where Qt itself hands it over).
//
// On X the clipboard's text lives in the program that copied it: when the
// program ends, the text goes with it, unless a clipboard manager (one owns
// the selection CLIPBOARD_MANAGER) has taken a copy. A program asks for that
// by converting CLIPBOARD_MANAGER to SAVE_TARGETS (freedesktop.org's
// clipboard manager convention); the manager then asks the clipboard's
// owner for its text and says when it has it. Qt does this when its
// application object is destroyed; a program that ends through _exit must
// do it itself.
//
// This does it on an X connection of its own, so that nothing of Qt's event
// handling is needed: it takes the clipboard over with the same text,
// answers the manager's questions itself and waits, at most `bound`, for the
// manager to say that it has the text.

#include <chrono>

namespace tovarin {

// Hands the text this program holds on the clipboard to the clipboard
// manager; true when the manager said it took it. False at once when the
// platform is not X, the program does not own the clipboard, it holds no
// text, or no clipboard manager runs. Call it on the window's thread, with
// the application object alive, just before the program ends.
bool hand_clipboard_to_manager(std::chrono::milliseconds bound);

}  // namespace tovarin
