#pragma once
// The result list's context menu and what it offers: copy the selected entry
// (复制), copy every entry (复制全部), save every entry to a file (保存列表…),
// and, in the window, show the report of the crawl's visits (查看报告…).
// "Every entry" is what the list holds when the item is chosen, in list
// order, one entry per line, each converted as the question box's copy
// converts it (exported_text in ui/result_actions.h) and ended by a line
// feed; a saved list is that text in UTF-8.
//
// Thread: the window's thread only. The menu, the save dialog and the
// message box each wait in an event loop of their own until closed, modal
// to the whole program; a crawl whose pump handled the request waits with
// them, as it does for the question box.

#include <QPoint>
#include <QString>
#include <functional>

#include "ui/file_save.h"

namespace tovarin {

class ResultList;

// Object names of the menu, its items and the windows it opens, by which
// tests (and accessibility tools) find them.
inline constexpr char kResultMenuName[] = "result_menu";
inline constexpr char kCopyActionName[] = "copy";
inline constexpr char kCopyAllActionName[] = "copy_all";
inline constexpr char kSaveListActionName[] = "save_list";
inline constexpr char kShowReportActionName[] = "show_report";
inline constexpr char kSaveDialogName[] = "save_list_dialog";

// The handler of ResultList::menu_requested: shows the menu at `global_pos`,
// waits until it is closed and then does what was chosen. 复制 is greyed out
// with no entry selected, both "all" items with an empty list; opened
// `from_keyboard`, the first enabled item is the current one. `list` must
// stay alive until it returns (MainWindow defers its own destruction).
// With `show_report`, the menu ends with 查看报告…, which calls it.
void result_menu_requested(ResultList& list, QPoint global_pos, bool from_keyboard = false,
                           const std::function<void()>& show_report = {});

// Copies the selected entry as the question box's "No" does, and confirms it
// (confirm_copied in ui/result_actions.h); with none selected, leaves the
// clipboard as it is. True when something was copied.
bool copy_selected_result(const ResultList& list);

// Copies every entry (see above) and confirms it; false, and the clipboard
// left as it is, when the list is empty.
bool copy_all_results(const ResultList& list);

// Asks for a file in Qt's own save dialog (in Chinese, from Qt's
// translations), suggesting tovarin-HOST.txt for the start page's host in
// the folder of the last save of this run (Documents, or the home folder, at
// first), and saves every entry, as listed when the item was chosen, into
// it. A failed save is reported in a message box, its reason in Chinese and
// the system's own text as the box's details; the list is not touched
// either way.
void save_results(const ResultList& list);

// The file name the save dialog suggests for `list`: "tovarin-HOST.txt" with
// the host (and port) of its first entry, characters other than letters,
// digits, "." and "-" as "_"; "tovarin-list.txt" when there is no host.
QString suggested_list_file_name(const ResultList& list);

}  // namespace tovarin
