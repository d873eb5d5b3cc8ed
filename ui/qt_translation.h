#pragma once
// Qt's own texts in Chinese: the standard buttons of the question box read
// 是, 否 and 取消 like the rest of the window, whatever the user's locale.

namespace tovarin {

// Installs Qt's Simplified Chinese translation (qtbase_zh_CN, from Qt's
// translations directory) into the running application. False when it is
// not installed (Debian package qt6-translations-l10n) or there is no
// application yet; Qt's texts then stay English.
bool install_chinese_qt_texts();

}  // namespace tovarin
