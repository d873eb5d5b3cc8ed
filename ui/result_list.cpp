#include "ui/result_list.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QByteArray>
#include <QColor>
#include <QPalette>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/qt_text.h"

namespace tovarin {
namespace {

// Rows one pixel taller than the font's own line height, and no width of
// their own: the list never gets anything to scroll sideways, and text past
// the right edge is simply cut off.
class ResultRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(1, option.fontMetrics.height() + 1);
  }
};

// Stored with an entry listed from a 4xx or 5xx answer: its status.
constexpr int kStatusRole = Qt::UserRole + 1;

// An entry whose address may be wider than the list: the whole address is
// its tooltip and its accessible description when it does not fit, worked
// out when asked rather than stored, so that a long list costs no more.
class ResultEntry final : public QListWidgetItem {
 public:
  using QListWidgetItem::QListWidgetItem;
  QVariant data(int role) const override {
    if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
      // A marked entry names its status first.
      const int status = QListWidgetItem::data(kStatusRole).toInt();
      QString description = status != 0 ? broken_status_text(status) : QString();
      if (cut_off()) {
        if (!description.isEmpty()) description += QLatin1Char('\n');
        description += text();
      }
      return description.isEmpty() ? QVariant() : QVariant(description);
    }
    return QListWidgetItem::data(role);
  }

 private:
  bool cut_off() const {
    const QListWidget* list = listWidget();
    if (list == nullptr) return false;
    // The item delegate's text margin on either side, as the style lays
    // the row out.
    const int margin = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    return list->fontMetrics().horizontalAdvance(text()) + margin > list->viewport()->width();
  }
};

// Stored alongside each entry outside ASCII: the address exactly as it was
// listed, so that a text that is not valid GBK comes back byte for byte.
constexpr int kTextRole = Qt::UserRole;
static_assert(kTextRole != kStatusRole);

}  // namespace

ResultList::ResultList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextElideMode(Qt::ElideNone);
  setWordWrap(false);
  setUniformItemSizes(true);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setItemDelegate(new ResultRowDelegate(this));
  // The mark of a broken page fits in a row, which is one line of text.
  const int mark = fontMetrics().height() - 2;
  setIconSize(QSize(mark, mark));
}

int ResultList::selected_index() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : row(selected.front());
}

Text ResultList::entry_text(int index) const {
  if (index < 0 || index >= count()) return Text();
  const QVariant kept = item(index)->data(kTextRole);
  // An ASCII entry is its shown text.
  const QByteArray bytes = kept.isValid() ? kept.toByteArray() : item(index)->text().toLatin1();
  return Text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void ResultList::append(const Text& address) {
  auto* entry = new ResultEntry(to_qt(address));
  if (!is_ascii(address)) entry->setData(kTextRole, QByteArray(address.data(), static_cast<qsizetype>(address.size())));
  addItem(entry);
  newest_pending_ = true;
}

QString broken_status_text(int status) { return QString::fromUtf8("HTTP 状态 %1：页面出错").arg(status); }

void ResultList::mark_broken(int index, int status) {
  if (index < 0 || index >= count()) return;
  QListWidgetItem* entry = item(index);
  entry->setData(kStatusRole, status);
  // The icon says it where colours are the desktop's own (high contrast);
  // the colour, a red that stands out from the list's text on a light or a
  // dark background, says it at a glance.
  entry->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this));
  const bool dark = palette().color(QPalette::Base).lightness() < 128;
  entry->setForeground(dark ? QColor(0xFF, 0x8A, 0x80) : QColor(0xB0, 0x00, 0x20));
}

int ResultList::entry_status(int index) const {
  if (index < 0 || index >= count()) return 0;
  return item(index)->data(kStatusRole).toInt();
}

void ResultList::select_newest() {
  if (!newest_pending_) return;
  newest_pending_ = false;
  const int last = count() - 1;
  if (last < 0) return;
  // The selection goes to the newest entry, whatever the user selected or
  // scrolled to in the meantime.
  QListWidgetItem* newest = item(last);
  if (hasFocus() && !quiet_) {
    setCurrentItem(newest, QItemSelectionModel::ClearAndSelect);
  } else {
    // Selected, not current: the current row is the focused one to
    // assistive technology, and the focus is elsewhere. The list makes the
    // selected row current when it gets the focus (focusInEvent).
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    selectionModel()->select(indexFromItem(newest), QItemSelectionModel::ClearAndSelect);
  }
  if (quiet_ && last_scroll_.isValid() && last_scroll_.elapsed() < kQuietScrollInterval.count()) {
    scroll_pending_ = true;
    return;
  }
  scrollToItem(newest, QAbstractItemView::EnsureVisible);
  scroll_pending_ = false;
  if (quiet_) last_scroll_.start();
}

void ResultList::clear_entries() {
  clear();
  newest_pending_ = false;
  scroll_pending_ = false;
}

void ResultList::set_quiet(bool quiet) {
  if (quiet_ == quiet) return;
  quiet_ = quiet;
  last_scroll_.invalidate();
  if (quiet_) return;
  if (scroll_pending_) {
    scroll_pending_ = false;
    const int selected = selected_index();
    if (selected >= 0) scrollToItem(item(selected), QAbstractItemView::EnsureVisible);
  }
  if (hasFocus()) current_to_selected();
}

void ResultList::current_to_selected() {
  const int selected = selected_index();
  if (selected >= 0 && currentRow() != selected) {
    selectionModel()->setCurrentIndex(model()->index(selected, 0), QItemSelectionModel::NoUpdate);
  }
}

void ResultList::tell_current_focused() {
  const QModelIndex current = currentIndex();
  if (!QAccessible::isActive() || !hasFocus() || !current.isValid()) return;
  QAccessibleEvent focused(this, QAccessible::Focus);
  focused.setChild(current.row());
  QAccessible::updateAccessibility(&focused);
}

void ResultList::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit double_click_select();
}

void ResultList::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  // Qt places a menu asked for from the keyboard at the centre of the
  // current entry, which need not be the selected one.
  const bool from_keyboard = event->reason() != QContextMenuEvent::Mouse;
  emit menu_requested(from_keyboard ? keyboard_menu_position() : event->globalPos(), from_keyboard);
}

void ResultList::keyPressEvent(QKeyEvent* event) {
  // The list view's own Ctrl+C copies the current entry's shown text, which
  // is not always the selected entry, and not the address as listed.
  if (event->matches(QKeySequence::Copy)) {
    event->accept();
    emit copy_requested();
    return;
  }
  // The menu key comes as a context-menu event from the platform; Shift+F10,
  // its other usual key, only as a key.
  if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
    event->accept();
    emit menu_requested(keyboard_menu_position(), true);
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && selected_index() >= 0) {
    event->accept();
    // Not while quiet (a crawl runs): the selection then jumps to each new
    // entry, and the key would ask about whichever came last. It is also
    // the key a screen reader's where-am-I uses (keypad Enter), which
    // reaches the list when the screen reader answers late.
    if (!event->isAutoRepeat() && !quiet_) emit return_on_entry();
    return;
  }
  QListWidget::keyPressEvent(event);
}

void ResultList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // QListView tells every new current row as focused, and otherwise does
  // what any item view does; without the focus, or while quiet, only the
  // latter is done.
  if (hasFocus() && !quiet_) {
    QListWidget::currentChanged(current, previous);
  } else {
    QAbstractItemView::currentChanged(current, previous);
  }
}

void ResultList::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  // Likewise QListView's telling of the rows selected and deselected.
  if (hasFocus() && !quiet_) {
    QListWidget::selectionChanged(selected, deselected);
  } else {
    QAbstractItemView::selectionChanged(selected, deselected);
  }
}

QPoint ResultList::keyboard_menu_position() const {
  QPoint at(0, 0);
  const int index = selected_index();
  if (index >= 0) {
    const QRect row = visualItemRect(item(index)) & viewport()->rect();
    if (!row.isEmpty()) at = row.bottomLeft();
  }
  return viewport()->mapToGlobal(at);
}

bool ResultList::event(QEvent* event) {
  const bool handled = QListWidget::event(event);
  // The frame around the viewport is painted here, not in paintEvent (which
  // paints the viewport).
  if (event->type() == QEvent::Paint && hasFocus()) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Active, QPalette::Highlight));
    const int width = std::max(1, frameWidth());
    for (int i = 0; i < width; ++i) painter.drawRect(rect().adjusted(i, i, -1 - i, -1 - i));
  }
  return handled;
}

void ResultList::focusInEvent(QFocusEvent* event) {
  // The selected row becomes the current one, before the list view's own
  // handling, which would otherwise make the first row current.
  current_to_selected();
  QListWidget::focusInEvent(event);
  update(QRegion(rect()) - QRegion(viewport()->geometry()));
  // The list's own focus is told after this handler returns, and a screen
  // reader then names the list alone: the current row is told as focused
  // once more after it, so that entering the list names the entry.
  if (QAccessible::isActive()) QMetaObject::invokeMethod(this, &ResultList::tell_current_focused, Qt::QueuedConnection);
}

void ResultList::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  update(QRegion(rect()) - QRegion(viewport()->geometry()));
}

}  // namespace tovarin
