#include "ui/result_menu.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "ui/result_actions.h"
#include "ui/result_list.h"

namespace tovarin {
namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

QAction* add_item(QMenu& menu, const char* name, const QString& text, bool enabled) {
  QAction* action = menu.addAction(text);
  action->setObjectName(QString::fromLatin1(name));
  action->setEnabled(enabled);
  return action;
}

// While installed on an open menu, the shortcut of one of its items chooses
// that item (when enabled) and closes the menu, as Enter on it would.
class ChooseByShortcut final : public QObject {
 public:
  ChooseByShortcut(QMenu& menu, QAction& item) : menu_(menu), item_(item) { menu_.installEventFilter(this); }
  ~ChooseByShortcut() override { menu_.removeEventFilter(this); }
  ChooseByShortcut(const ChooseByShortcut&) = delete;
  ChooseByShortcut& operator=(const ChooseByShortcut&) = delete;

  // The item, once its keys chose it; nullptr before.
  QAction* chosen() const { return chosen_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &menu_ && event->type() == QEvent::KeyPress && item_.isEnabled()) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (QKeySequence(key->keyCombination()) == item_.shortcut()) {
        chosen_ = &item_;
        menu_.close();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QMenu& menu_;
  QAction& item_;
  QAction* chosen_ = nullptr;
};

}  // namespace

void result_menu_requested(ResultList& list, QPoint global_pos, bool from_keyboard,
                           const std::function<void()>& show_report) {
  const bool has_entries = list.count() > 0;
  QMenu menu(&list);
  menu.setObjectName(QString::fromLatin1(kResultMenuName));
  // The copy keys are shown beside 复制, as other programs' menus show them.
  // They are the item's shortcut, not part of its text, so that its name
  // reads "复制" to assistive technology. The list handles the keys while
  // the menu is closed; while it is open they choose the item (Qt gives the
  // shortcut of an item of a menu that hangs in no menu bar no effect).
  QAction* copy = add_item(menu, kCopyActionName, u("复制"), list.selected_index() >= 0);
  copy->setShortcut(QKeySequence::Copy);
  ChooseByShortcut copy_keys(menu, *copy);
  QAction* copy_all = add_item(menu, kCopyAllActionName, u("复制全部"), has_entries);
  menu.addSeparator();
  QAction* save = add_item(menu, kSaveListActionName, u("保存列表…"), has_entries);
  QAction* report = nullptr;
  if (show_report) {
    menu.addSeparator();
    report = add_item(menu, kShowReportActionName, u("查看报告…"), true);
  }

  // Opened from the keyboard, the first item it offers is the current one
  // once the menu is up, as in other programs' menus: a screen reader tells
  // the menu and that item at once.
  if (from_keyboard) {
    QTimer::singleShot(0, &menu, [&menu] {
      for (QAction* item : menu.actions()) {
        if (item->isEnabled() && !item->isSeparator()) {
          menu.setActiveAction(item);
          return;
        }
      }
    });
  }
  const QAction* chosen = menu.exec(global_pos);
  if (chosen == nullptr) chosen = copy_keys.chosen();
  if (chosen == nullptr) return;
  if (chosen == copy) {
    copy_selected_result(list);
  } else if (chosen == copy_all) {
    copy_all_results(list);
  } else if (chosen == save) {
    save_results(list);
  } else if (chosen == report && report != nullptr) {
    show_report();
  }
}

bool copy_selected_result(const ResultList& list) {
  const int index = list.selected_index();
  if (index < 0) return false;
  if (!set_clipboard_text(list.entry_text(index))) return false;
  confirm_copied(list, copied_one_text());
  return true;
}

bool copy_all_results(const ResultList& list) {
  if (list.count() == 0) return false;
  if (!set_clipboard_plain_text(listing_text(list))) return false;
  confirm_copied(list, copied_all_text(list.count()));
  return true;
}

void save_results(const ResultList& list) {
  if (list.count() == 0) return;
  // Taken now, when the item was chosen. A crawl is held while the dialog is
  // open, so nothing is listed meanwhile anyway.
  const QByteArray bytes = listing_text(list).toUtf8();
  QWidget* owner = list.window();

  // Qt's own dialog rather than the desktop's: the same on every desktop,
  // and in the window's language through Qt's translations.
  QFileDialog dialog(owner, u("保存列表"));
  dialog.setObjectName(QString::fromLatin1(kSaveDialogName));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({u("文本文件 (*.txt)"), u("所有文件 (*)")});
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.setDirectory(save_folder());
  dialog.selectFile(suggested_list_file_name(list));
  dialog.setWindowModality(Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  const QString path = chosen.front();
  last_save_folder() = QFileInfo(path).absolutePath();

  QString reason, detail;
  if (!write_file_atomically(path, bytes, &reason, &detail)) {
    show_save_failed(owner, SavedThing::list, path, reason, detail);
  }
}

QString suggested_list_file_name(const ResultList& list) {
  QString host;
  if (list.count() > 0) {
    const QString first = exported_text(list.entry_text(0));
    const qsizetype scheme = first.indexOf(QStringLiteral("://"));
    if (scheme > 0) {
      host = first.mid(scheme + 3);
      qsizetype end = host.size();
      for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = host.indexOf(stop);
        if (at >= 0 && at < end) end = at;
      }
      host.truncate(end);
      // A user name and password never go into a file name.
      host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    }
  }
  // Well below the 255 bytes a file name may take, also in UTF-8.
  constexpr qsizetype kMaxHostCharacters = 64;
  host.truncate(kMaxHostCharacters);
  QString name;
  for (const QChar c : std::as_const(host)) {
    name += c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') ? c : QLatin1Char('_');
  }
  if (name.isEmpty()) name = QStringLiteral("list");
  return QStringLiteral("tovarin-") + name + QStringLiteral(".txt");
}

}  // namespace tovarin
