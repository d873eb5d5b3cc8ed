#pragma once
// The window's edge between the program's GBK texts and Qt's Unicode
// strings: every text shown in a control, typed into one, put on the
// clipboard or handed to the desktop crosses here.

#include <QString>

#include "engine/encoding.h"
#include "engine/text.h"

namespace tovarin {

// A GBK text as Qt shows it; bytes that are not valid GBK become U+FFFD. An
// ASCII text (most addresses of a long listing) needs no conversion.
inline QString to_qt(const Text& text) {
  if (is_ascii(text)) return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  return QString::fromUtf8(gbk_to_utf8(text));
}

// What a control holds as a GBK text; characters GBK cannot hold become "?".
inline Text from_qt(const QString& text) { return utf8_to_gbk(text.toUtf8().toStdString()); }

}  // namespace tovarin
