#include "ui/result_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QString>
#include <QToolTip>
#include <string_view>

#include "ui/desktop_opener.h"
#include "ui/qt_text.h"
#include "ui/result_list.h"
#include "ui/spoken_notice.h"

namespace tovarin {

void result_double_clicked(const ResultList& list) {
  const int index = list.selected_index();
  Text address = list.entry_text(index);
  switch (ask_open_or_copy(exported_text(address))) {
    case BoxAnswer::yes:
      open_with_shell(address);
      break;
    case BoxAnswer::no:
      if (set_clipboard_text(address)) confirm_copied(list, copied_one_text());
      break;
    case BoxAnswer::cancel:
      break;
  }
}

BoxAnswer ask_open_or_copy(const QString& address) {
  QMessageBox box(QMessageBox::Information, QString::fromUtf8("信息："),
                  QString::fromUtf8("是：打开网址，否：复制网址"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, nullptr);
  box.setObjectName(QStringLiteral("question_box"));
  // A screen reader reads the box's text and buttons; its description names
  // the address it asks about.
  if (!address.isEmpty()) box.setAccessibleDescription(address);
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
  // The text as it stands, so that the same characters arrive that the list
  // shows (Chinese characters, spaces), not a percent-encoded form.
  open_in_desktop(to_qt(address));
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

QString copied_one_text() { return QString::fromUtf8("已复制网址"); }

QString copied_all_text(int entries) { return QString::fromUtf8("已复制全部 %1 个网址").arg(entries); }

void confirm_copied(const ResultList& list, const QString& message) {
  // Shown by the selected entry (or the list's top), for a moment.
  QPoint at(0, 0);
  const int index = list.selected_index();
  if (index >= 0) {
    const QRect row = list.visualItemRect(list.item(index)) & list.viewport()->rect();
    if (!row.isEmpty()) at = row.bottomLeft();
  }
  QToolTip::showText(list.viewport()->mapToGlobal(at), message, const_cast<ResultList*>(&list), QRect(),
                     kCopyConfirmationTime);
  say_in_window(&list, message);
}

}  // namespace tovarin
