#!/usr/bin/env bash
# Makes the template of tovarin-crawl's messages from its sources: every
# _("...") of tools/tovarin-crawl/, the formats with values marked c-format.
# Locations name the file only, so that moving code leaves the template as it is.
#
#   po/make_pot.sh                  rewrites po/tovarin-crawl.pot
#   po/make_pot.sh FILE             writes it to FILE instead (the tests
#                                   compare that with the one in po/)
#
# After a message changes: po/make_pot.sh, then for each language of LINGUAS
#   msgmerge --update --no-fuzzy-matching po/zh_CN.po po/tovarin-crawl.pot
# and translate what is new (the build refuses a catalogue with an
# untranslated or fuzzy entry).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/po/tovarin-crawl.pot}
cd "$root"
sources=$(find tools/tovarin-crawl -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
# shellcheck disable=SC2086  # one source a word
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --flag=N_:1:c-format --add-comments=TRANSLATORS: \
  --package-name=tovarin-crawl --msgid-bugs-address=https://github.com/tovarin/tovarin/issues \
  --add-location=file --sort-by-file --no-wrap -o "$tmp" $sources
# A template whose messages have not changed is left as it is, creation
# date included.
undated() { grep -v '^"POT-Creation-Date: ' "$1"; }
if [[ -f $out ]] && cmp -s <(undated "$out") <(undated "$tmp"); then exit 0; fi
cp "$tmp" "$out"
