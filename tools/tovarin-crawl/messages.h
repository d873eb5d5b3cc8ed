#pragma once
// The command's messages in the user's language: glibc's gettext with the
// catalogues of the text domain "tovarin-crawl" (po/), found beside the
// program. English is the source and the fallback; in the C locale every
// message is the English text, byte for byte.
//
// Messages are marked with _("...") where they are written, so that
// xgettext finds them (po/make_pot.sh); a message with values is a
// printf format ("c-format" in the catalogue), filled in by format_message,
// so that a translation may put the values where its language wants them
// (msgfmt --check holds it to the same conversions).

#include <libintl.h>

#include <string>

#define _(msgid) ::gettext(msgid)

namespace tovarin::crawl_tool {

inline constexpr const char* kTextDomain = "tovarin-crawl";

// Takes the locale from the environment (setlocale(LC_ALL, "")) and binds
// the text domain to the catalogues beside the program: "locale" next to the
// executable in the build tree, else "../share/locale" from it in an
// installed (and possibly moved) prefix. Translations come out in the
// locale's character set, as every GNU program's do; the counters line and
// the listed addresses are not messages and stay UTF-8 in every locale.
void set_up_messages();

// `format` (a printf format, usually _("...")) filled in with the values.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tovarin::crawl_tool
