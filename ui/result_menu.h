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

#include <QByteArray>
#include <QFileDevice>
#include <QPoint>
#include <QString>
#include <functional>

class QWidget;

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
inline constexpr char kSaveFailedBoxName[] = "save_failed_box";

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

// The folder a save dialog opens in: that of the last save of this run
// (last_save_folder(), which a save sets), else Documents, else the home
// folder. Kept for the rest of the run only: the program keeps no settings.
QString& last_save_folder();
QString save_folder();

// What a failed save did not save.
enum class SavedThing { list, report };

// Shows why `path` could not be written (`reason` in Chinese, `detail` the
// system's own words behind the details button), modal to the whole
// program, and waits until the box is closed.
void show_save_failed(QWidget* owner, SavedThing thing, const QString& path, const QString& reason,
                      const QString& detail);

// Writes `bytes` to `path` through a temporary file in the same folder that
// is renamed over `path` once it is whole and on disk, so that `path` holds
// either what it held before or all of `bytes`, never a part. Never writes
// in place. False on failure, with nothing left behind, `reason` (when
// given) saying why in Chinese (save_failure_reason, ended by "。") and
// `detail` (when given) the system's own text.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* reason,
                           QString* detail = nullptr);

// Why a save failed, in Chinese, from the system's error number of the step
// that failed (no permission, a read-only file system, a full disk, a folder
// that is gone, a file over the size limit) or, for any other number (0
// among them), from the file's error.
QString save_failure_reason(int error_number, QFileDevice::FileError error);

}  // namespace tovarin
