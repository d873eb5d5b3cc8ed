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

#include <QListWidget>

#include "engine/text.h"

class QEvent;
class QFocusEvent;
class QMouseEvent;

namespace tovarin {

// It reports every left double-click in it, on an entry or not, after the
// first click of the pair has done its selecting.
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

 signals:
  void double_click_select();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // While the list has the keyboard focus its frame is drawn in the
  // highlight colour, so that the focus can be seen.
  bool event(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // Entries were appended since the last select_newest().
  bool newest_pending_ = false;
};

}  // namespace tovarin
