#pragma once
// The window's result list (列表框1): one address per entry, in the order
// listed. It keeps each address byte for byte beside the text it shows, so
// that an address which is not valid GBK comes back as it was listed.
// Selecting the newest entry waits for select_newest(), because selecting
// lays the whole list out again and a crawl lists far more often than the
// window is painted.
//
// Thread: the window's thread only. Ownership: its parent widget owns it; it
// owns its entries.

#include <QElapsedTimer>
#include <QListWidget>
#include <chrono>

#include "engine/text.h"

class QContextMenuEvent;
class QEvent;
class QFocusEvent;
class QKeyEvent;
class QMouseEvent;

namespace tovarin {

// What a marked entry's tooltip and accessible description say first.
QString broken_status_text(int status);

// It reports every left double-click in it, on an entry or not, after the
// first click of the pair has done its selecting; Return (or Enter) with an
// entry selected, which asks what a double-click asks; every request for its
// context menu; and the copy keys. What is done about them is the window's
// business (ui/result_actions.h, ui/result_menu.h).
//
// For assistive technology: an entry too long for the list's width has its
// whole address as its tooltip and accessible description. The newest entry
// is selected without becoming the current (focused) row while the list
// lacks the keyboard focus, or is quiet (during a crawl), so that no focus or
// selection event leaves the control the user is in or floods a listener;
// the list takes the selected row as its current one when it gets the focus
// or stops being quiet with the focus, and tells that row as focused after
// its own focus, so that entering the list names the entry.
class ResultList : public QListWidget {
  Q_OBJECT
 public:
  explicit ResultList(QWidget* parent);

  // The index of the selected entry, counted from 0, or -1 with none.
  int selected_index() const;
  // The entry's text exactly as it was listed; empty when `index` is below 0
  // or not below the number of entries.
  Text entry_text(int index) const;
  // Appends `address` as the new last entry; select_newest() selects it.
  void append(const Text& address);
  // Marks the entry as listed from a broken page (a 4xx or 5xx `status`):
  // a warning icon and a red text, the status in its tooltip and accessible
  // description (broken_status_text). Its text, and so what is copied and
  // saved, stays as it was.
  void mark_broken(int index, int status);
  // The status the entry was marked with; 0 when it is not marked.
  int entry_status(int index) const;
  // If entries were appended since the last call, selects the newest one
  // and scrolls the list to it.
  void select_newest();
  // append() and select_newest() in one.
  void append_and_select(const Text& address) {
    append(address);
    select_newest();
  }
  // Removes every entry; nothing is selected afterwards.
  void clear_entries();
  // While quiet, select_newest() moves the selection without making the
  // row current and without telling it, even with the focus, and scrolls to
  // it at most once per kQuietScrollInterval (each scroll is a change of the
  // scroll bar's value, which assistive technology hears); leaving the
  // quiet scrolls to the selected row and, with the focus, makes it
  // current, told once.
  void set_quiet(bool quiet);
  static constexpr std::chrono::milliseconds kQuietScrollInterval{250};

 signals:
  void double_click_select();
  // Return or Enter while an entry is selected and the list is not quiet.
  void return_on_entry();
  // The context menu was asked for, to be shown at `global_pos`: where the
  // pointer was for a right-click; below the selected entry (or at the top
  // of the list with none selected or in view) for the menu key and
  // Shift+F10 while the list has the focus (`from_keyboard`).
  void menu_requested(QPoint global_pos, bool from_keyboard);
  // The platform's copy keys (Ctrl+C) while the list has the focus.
  void copy_requested();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Takes the copy keys and Shift+F10; every other key goes on to the list
  // view as before (Esc and Tab never reach it: the window's key filter and
  // Qt's focus handling take them first).
  void keyPressEvent(QKeyEvent* event) override;
  // While the list has the keyboard focus its frame is drawn in the
  // highlight colour, so that the focus can be seen.
  bool event(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Tells the new current row as focused, and changes of the selection,
  // only while the list has the focus: without it, the newest entry's
  // selection at every pump of a crawl would be tens of events a second that
  // no listener follows. Getting the focus tells the selected row.
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  // Where a menu asked for from the keyboard goes, in global coordinates.
  QPoint keyboard_menu_position() const;
  // Makes the selected row the current one (told when the list has the
  // focus and is not quiet).
  void current_to_selected();
  // Tells the current row as focused, as the list view does when the
  // current row changes with the focus in the list.
  void tell_current_focused();

  // Entries were appended since the last select_newest().
  bool newest_pending_ = false;
  bool quiet_ = false;
  // While quiet: when the list last scrolled to the newest entry, and
  // whether a scroll to the selected row is still due.
  QElapsedTimer last_scroll_;
  bool scroll_pending_ = false;
};

}  // namespace tovarin
