// Why a list could not be saved, told in Chinese: the system's error numbers
// the user meets (no permission, a read-only file system, a full disk, a
// folder gone, the file size limit) each with a reason of its own, the
// system's own (English) text only as the detail; real failures of
// write_file_atomically meet them.

#include <gtest/gtest.h>

#include <QFileDevice>
#include <QString>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/ui/write_faults.h"
#include "ui/file_save.h"
#include "ui/result_menu.h"

namespace tovarin {
namespace {

namespace fs = std::filesystem;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

bool has_latin_letter(const QString& text) {
  for (const QChar c : text) {
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))) {
      return true;
    }
  }
  return false;
}

TEST(SaveFailureReason, EachCommonErrorNumberHasAChineseReasonOfItsOwn) {
  struct Case {
    int error_number;
    QFileDevice::FileError error;
    const char* reason;
  };
  const Case cases[] = {
      {EACCES, QFileDevice::OpenError, "没有在这个文件夹里写入文件的权限"},
      {EPERM, QFileDevice::RenameError, "没有在这个文件夹里写入文件的权限"},
      {EROFS, QFileDevice::OpenError, "这个文件夹所在的文件系统是只读的"},
      {ENOSPC, QFileDevice::WriteError, "磁盘已满"},
      {EDQUOT, QFileDevice::ResourceError, "磁盘已满"},
      {ENOENT, QFileDevice::OpenError, "这个文件夹已不存在"},
      {ENOTDIR, QFileDevice::OpenError, "这个文件夹已不存在"},
      {EFBIG, QFileDevice::WriteError, "文件超过了允许的大小"},
      // Without a number the reason comes from the file's error.
      {0, QFileDevice::OpenError, "无法在这个文件夹里写入文件"},
      {EIO, QFileDevice::WriteError, "写入文件时出错"},
      {0, QFileDevice::RenameError, "无法用新文件替换原来的文件"},
      {0, QFileDevice::UnspecifiedError, "保存文件时出错"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(save_failure_reason(c.error_number, c.error), u(c.reason));
  }
}

// A save that fails for real: the reason in Chinese alone, ended by "。",
// the system's text as the detail, nothing left in the folder.
struct RealFailure {
  const char* what;
  const char* reason;
  std::function<fs::path(const fs::path& root)> prepare;  // the file to save
  std::function<void()> begin, end;                       // around the save
};

TEST(SaveFailureReason, RealFailuresAreToldInChineseWithTheSystemsTextAsDetail) {
  const auto as_nobody = [] { test::act_as_nobody(); };
  const auto as_myself = [] { test::act_as_myself(); };
  test::FileSizeLimit size_limit(100);
  const auto nothing = [] {};
  const RealFailure failures[] = {
      {"a folder gone", "这个文件夹已不存在。",
       [](const fs::path& root) {
         fs::create_directory(root / "gone");
         fs::remove(root / "gone");
         return root / "gone" / "list.txt";
       },
       nothing, nothing},
      {"a folder that cannot be written", "没有在这个文件夹里写入文件的权限。",
       [](const fs::path& root) {
         fs::create_directory(root / "closed");
         fs::permissions(root / "closed", fs::perms(0555));
         return root / "closed" / "list.txt";
       },
       as_nobody, as_myself},
      {"the file size limit", "文件超过了允许的大小。",
       [](const fs::path& root) { return root / "list.txt"; },
       [&] { size_limit.impose(); }, [&] { size_limit.lift(); }},
  };
  const QByteArray bytes(4096, 'x');
  for (const RealFailure& f : failures) {
    SCOPED_TRACE(f.what);
    test::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path file = f.prepare(root.path());
    QString reason, detail;
    f.begin();
    const bool saved = write_file_atomically(QString::fromStdString(file.string()), bytes, &reason, &detail);
    f.end();
    EXPECT_FALSE(saved);
    EXPECT_EQ(reason, u(f.reason));
    EXPECT_FALSE(has_latin_letter(reason)) << reason.toStdString();
    EXPECT_FALSE(detail.isEmpty());
    EXPECT_FALSE(fs::exists(file));
    if (fs::exists(file.parent_path())) {
      EXPECT_TRUE(fs::is_empty(file.parent_path()));
      fs::permissions(file.parent_path(), fs::perms(0755));
    }
  }
}

}  // namespace
}  // namespace tovarin
