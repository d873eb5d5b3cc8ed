#include "ui/result_actions.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <string_view>

#include "ui/result_list.h"
#include "ui/qt_text.h"

namespace tovarin {

void result_double_clicked(const ResultList& list) {
  const int index = list.selected_index();
  Text address = list.entry_text(index);
  switch (ask_open_or_copy()) {
    case BoxAnswer::yes:
      open_with_shell(address);
      break;
    case BoxAnswer::no:
      set_clipboard_text(address);
      break;
    case BoxAnswer::cancel:
      break;
  }
}

BoxAnswer ask_open_or_copy() {
  QMessageBox box(QMessageBox::Information, QString::fromUtf8("信息："),
                  QString::fromUtf8("是：打开网址，否：复制网址"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, nullptr);
  box.setObjectName(QStringLiteral("question_box"));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Yes);
  // Esc and the close box both answer Cancel.
  box.setEscapeButton(QMessageBox::Cancel);
  box.setWindowModality(Qt::ApplicationModal);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return BoxAnswer::yes;
    case QMessageBox::No:
      return BoxAnswer::no;
    default:
      return BoxAnswer::cancel;
  }
}

bool is_web_address(const Text& address) {
  std::string_view rest(address);
  bool scheme = false;
  for (std::string_view prefix : {std::string_view("http://"), std::string_view("https://")}) {
    if (rest.size() >= prefix.size() && ascii_lower(rest.substr(0, prefix.size())) == prefix) {
      rest.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  return scheme && !rest.empty() && rest.front() != '/';
}

void open_with_shell(const Text& address) {
  if (!is_web_address(address)) return;
  const QString text = to_qt(address);
  const QUrl url(text, QUrl::TolerantMode);
  // Qt's desktop services hand the desktop's opener the address in its
  // percent-encoded form. When that form is the text itself (a plain ASCII
  // address) they are used. Otherwise (Chinese characters, spaces), or where
  // the platform offers no such service (the offscreen platform), the opener
  // gets the text as it stands, so that the same characters arrive that the
  // list shows.
  if (url.isValid() && QString::fromLatin1(url.toEncoded()) == text &&
      QDesktopServices::openUrl(url)) {
    return;
  }
  QProcess::startDetached(QStringLiteral("xdg-open"), {text});
}

QString exported_text(const Text& address) { return to_qt(address); }

QString listing_text(const ResultList& list) {
  QString text;
  const int count = list.count();
  for (int i = 0; i < count; ++i) {
    // Entry by entry, exactly as the copy of one entry converts it.
    text += exported_text(list.entry_text(i));
    text += QLatin1Char('\n');
  }
  return text;
}

bool set_clipboard_text(const Text& address) { return set_clipboard_plain_text(exported_text(address)); }

bool set_clipboard_plain_text(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  auto* data = new QMimeData;
  data->setText(text);
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return true;
}

}  // namespace tovarin
