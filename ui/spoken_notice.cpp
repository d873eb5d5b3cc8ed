#include "ui/spoken_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace tovarin {
namespace {

// The notice as assistive technology sees it: a notification named by its
// message, rather than the plain widget's filler.
QAccessibleInterface* notice_accessible(const QString& class_name, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  if (class_name != QLatin1String(SpokenNotice::staticMetaObject.className())) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
}

}  // namespace

SpokenNotice::SpokenNotice(QWidget* window) : QWidget(window) {
  // Before anything asks for the notice's accessible interface, which Qt
  // keeps once made.
  static const bool factory_installed = (QAccessible::installFactory(&notice_accessible), true);
  (void)factory_installed;
  setObjectName(QString::fromLatin1(kSpokenNoticeName));
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(0, 0, 1, 1);
  // Shown only once it has something to say.
  hide();
}

void SpokenNotice::say(const QString& message) {
  setAccessibleName(message);
  if (!window()->isVisible()) return;
  // A notification is told as it appears: gone and back, it appears anew.
  if (isVisible()) hide();
  show();
}

SpokenNotice* SpokenNotice::of(const QWidget* widget) {
  if (widget == nullptr) return nullptr;
  return widget->window()->findChild<SpokenNotice*>(QString::fromLatin1(kSpokenNoticeName),
                                                    Qt::FindDirectChildrenOnly);
}

void say_in_window(const QWidget* widget, const QString& message) {
  if (SpokenNotice* notice = SpokenNotice::of(widget)) notice->say(message);
}

}  // namespace tovarin
