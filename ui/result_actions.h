#pragma once
// What a double-click on the result list offers: open the entry's address
// through the desktop shell, or copy it to the clipboard. Also the one
// conversion by which listed addresses leave the program as text, on the
// clipboard or in a saved list (ui/result_menu.h).
//
// Thread: the window's thread only.

#include <QString>

#include "engine/text.h"

namespace tovarin {

class ResultList;

// How the question box was closed, with the codes it reports.
enum class BoxAnswer : int {
  cancel = 1,  // Cancel, Esc or the box's close box
  yes = 5,     // open the address
  no = 6,      // copy the address
};

// The handler of a double-click on `list`: reads the selected entry (empty
// text with none), asks, then opens (Yes) or copies (No) it.
void result_double_clicked(const ResultList& list);

// Shows "是：打开网址，否：复制网址" with the buttons Yes, No and Cancel, modal to
// the whole program, and waits for the answer. `address`, the entry asked
// about, is the box's accessible description.
BoxAnswer ask_open_or_copy(const QString& address = {});

// Whether `address` is an absolute web address: "http://" or "https://" in
// any letter case, then a host (anything but an empty one or a further "/").
bool is_web_address(const Text& address);

// Hands `address` to the desktop's opener if it is a web address; anything
// else (a bare file name such as "http.exe" listed as a download, an empty
// text) is not handed over, as the desktop would open it as a local file.
// Does not wait; an opener that fails is told later in a message box
// (ui/desktop_opener.h).
void open_with_shell(const Text& address);

// An address as it leaves the program: its GBK converted to Unicode, each
// byte that is not part of a valid GBK character becoming U+FFFD (as the
// list shows it). Nothing is dropped or cut.
QString exported_text(const Text& address);

// Every entry of `list`, in list order, each converted by exported_text and
// ended by a line feed; empty for an empty list.
QString listing_text(const ResultList& list);

// Replaces the clipboard's contents by exported_text(`address`) as plain
// text only; true when it was placed there.
bool set_clipboard_text(const Text& address);

// Replaces the clipboard's contents by `text` as plain text only; true when
// it was placed there.
bool set_clipboard_plain_text(const QString& text);

// How long a copy's confirmation stays by the list.
inline constexpr int kCopyConfirmationTime = 2000;  // milliseconds

// The confirmation of a copy of one entry, and of all `entries`.
QString copied_one_text();
QString copied_all_text(int entries);

// Confirms a copy from `list`: `message` shown for a moment in a tooltip by
// the selected entry, and told through the window's spoken notice.
void confirm_copied(const ResultList& list, const QString& message);

}  // namespace tovarin
