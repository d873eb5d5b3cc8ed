#pragma once
// Saving a file from the window (the result list, the report of a crawl):
// the folder a save dialog opens in, the atomic write, and the message box
// that says in Chinese why a save failed.
//
// Thread: the window's thread only.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

class QWidget;

namespace tovarin {

// Object name of the box that says why a save failed.
inline constexpr char kSaveFailedBoxName[] = "save_failed_box";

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
