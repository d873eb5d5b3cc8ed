#include "ui/desktop_opener.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>

namespace tovarin {
namespace {

void tell_open_failed(const QString& address) {
  // Not while the program ends: the opener is stopped then, which is no
  // failure of it.
  if (QCoreApplication::closingDown()) return;
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8("打开网址失败"), open_failed_text(address), QMessageBox::Ok,
                  nullptr);
  box.setObjectName(QString::fromLatin1(kOpenFailedBoxName));
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace

QString open_failed_text(const QString& address) {
  return QString::fromUtf8("桌面无法打开这个网址（没有找到打开网址的程序，或它出错了）：\n%1").arg(address);
}

void open_in_desktop(const QString& address) {
  // Owned by the application until its end is handled; a stray opener is
  // stopped when the application goes.
  auto* opener = new QProcess(QCoreApplication::instance());
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({address});
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->setStandardInputFile(QProcess::nullDevice());
  QElapsedTimer started;
  started.start();
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, address](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    opener->deleteLater();
    tell_open_failed(address);
  });
  QObject::connect(opener, &QProcess::finished, opener,
                   [opener, address, started](int code, QProcess::ExitStatus status) {
                     opener->deleteLater();
                     if ((status == QProcess::NormalExit && code == 0) ||
                         started.elapsed() > kOpenerVerdictTime.count()) {
                       return;
                     }
                     tell_open_failed(address);
                   });
  opener->start();
}

}  // namespace tovarin
