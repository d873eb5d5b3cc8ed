#include "ui/file_save.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tovarin {
namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

QString& last_save_folder() {
  static QString folder;  // the window's thread only
  return folder;
}

QString save_folder() {
  if (!last_save_folder().isEmpty() && QFileInfo(last_save_folder()).isDir()) return last_save_folder();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

void show_save_failed(QWidget* owner, SavedThing thing, const QString& path, const QString& reason,
                      const QString& detail) {
  const bool list = thing == SavedThing::list;
  QMessageBox box(QMessageBox::Warning, list ? u("保存列表") : u("保存报告"),
                  (list ? u("列表没有保存到文件：\n") : u("报告没有保存到文件：\n")) + QDir::toNativeSeparators(path),
                  QMessageBox::Ok, owner);
  box.setObjectName(QString::fromLatin1(kSaveFailedBoxName));
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(reason + (list ? u("\n列表仍在窗口中，可以再保存一次。") : u("\n报告仍在窗口中，可以再保存一次。")));
  // The system's own words, often in English, only behind the details
  // button, which the keyboard reaches as any other.
  if (!detail.isEmpty()) box.setDetailedText(detail);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

namespace {

// Why `file` failed, when no system error number says more, in Chinese.
QString device_reason(QFileDevice::FileError error) {
  switch (error) {
    case QFileDevice::OpenError:
    case QFileDevice::PermissionsError:
      return u("无法在这个文件夹里写入文件");
    case QFileDevice::WriteError:
    case QFileDevice::ResourceError:
      return u("写入文件时出错");
    case QFileDevice::RenameError:
      return u("无法用新文件替换原来的文件");
    default:
      return u("保存文件时出错");
  }
}

// The error numbers that save_failure_reason names a reason for.
bool named_error_number(int error_number) {
  for (const int named : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, ENOENT, ENOTDIR, EFBIG}) {
    if (error_number == named) return true;
  }
  return false;
}

// Where `path` is to go cannot take it, for the reasons a look at its
// folder can tell: the folder gone, on a read-only file system, not
// writable to this user, or on a full disk. 0 when none of these holds.
int folder_error_number(const QString& path) {
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  struct stat status {};
  if (::stat(folder.constData(), &status) != 0) return errno == ENOENT || errno == ENOTDIR ? ENOENT : 0;
  if (!S_ISDIR(status.st_mode)) return ENOENT;
  struct statvfs volume {};
  if (::statvfs(folder.constData(), &volume) == 0) {
    if ((volume.f_flag & ST_RDONLY) != 0) return EROFS;
  }
  // The file system's user (what setfsuid sets) is the one that counts.
  if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) return EACCES;
  if (::statvfs(folder.constData(), &volume) == 0 && volume.f_bavail == 0) return ENOSPC;
  return 0;
}

}  // namespace

QString save_failure_reason(int error_number, QFileDevice::FileError error) {
  if (!named_error_number(error_number)) return device_reason(error);
  switch (error_number) {
    case EACCES:
    case EPERM:
      return u("没有在这个文件夹里写入文件的权限");
    case EROFS:
      return u("这个文件夹所在的文件系统是只读的");
    case ENOSPC:
    case EDQUOT:
      return u("磁盘已满");
    case ENOENT:
    case ENOTDIR:
      return u("这个文件夹已不存在");
    default:  // EFBIG
      return u("文件超过了允许的大小");
  }
}

namespace {

QString failure_reason(const QFileDevice& file, int error_number, const QString& path, QString* detail) {
  // QSaveFile keeps no error number, and the one a step leaves may not be
  // its own: one that names a reason above is taken, otherwise a look at
  // the folder tells.
  if (!named_error_number(error_number)) error_number = folder_error_number(path);
  if (detail != nullptr) *detail = file.errorString();
  return save_failure_reason(error_number, file.error()) + u("。");
}

}  // namespace

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* reason, QString* detail) {
  QSaveFile file(path);
  // Without a temporary file beside it (a folder that cannot be written),
  // QSaveFile could fall back to writing the file in place; it must not.
  file.setDirectWriteFallback(false);
  // The system's error number as the failing step left it.
  int error_number = 0;
  const auto step = [&error_number](auto&& run) {
    errno = 0;
    const bool ok = run();
    if (!ok) error_number = errno;
    return ok;
  };
  bool written = step([&] { return file.open(QIODevice::WriteOnly); });
  if (written) written = step([&] { return file.write(bytes) == bytes.size(); });
  // The write may have gone into the file's buffer only. commit() would
  // flush it too, but takes a short flush (a full disk, the file size limit)
  // for success and renames the cut file over `path`: flush first, and
  // look at the outcome.
  if (written) written = step([&] { return file.flush(); });
  // commit() syncs the file to disk and renames it over `path`; on failure
  // it removes the temporary file.
  if (written) written = step([&] { return file.commit(); });
  if (!written) {
    if (reason != nullptr) *reason = failure_reason(file, error_number, path, detail);
    file.cancelWriting();
  }
  return written;
}

}  // namespace tovarin
