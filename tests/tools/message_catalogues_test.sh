#!/usr/bin/env bash
# The message catalogues against the sources: po/tovarin-crawl.pot is what
# xgettext makes of the sources today (its creation date aside), and every
# catalogue of po/LINGUAS translates each of its messages, none fuzzy, with
# formats that match (msgfmt --check).
#
# Usage: message_catalogues_test.sh SOURCE_DIR
set -uo pipefail

root=$1
# The gettext tools' own messages in English: their statistics are read below.
export LC_ALL=C
for tool in xgettext msgcmp msgfmt; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/setup.sh installs gettext)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$root/po/make_pot.sh" "$tmp/fresh.pot" || { echo "FAIL: po/make_pot.sh"; exit 1; }
undated() { grep -v '^"POT-Creation-Date: ' "$1"; }
if ! diff -u <(undated "$root/po/tovarin-crawl.pot") <(undated "$tmp/fresh.pot"); then
  fail "po/tovarin-crawl.pot is out of date with the sources: run po/make_pot.sh, then msgmerge the catalogues"
fi

languages=$(grep -v '^#' "$root/po/LINGUAS" | tr -d ' ')
[[ -n $languages ]] || fail "po/LINGUAS names no language"
for language in $languages; do
  po=$root/po/$language.po
  [[ -f $po ]] || { fail "po/LINGUAS names $language, but there is no po/$language.po"; continue; }
  # Every message of the sources, translated and not fuzzy.
  msgcmp "$po" "$tmp/fresh.pot" || fail "po/$language.po lacks translations of the sources' messages"
  statistics=$(msgfmt --check --statistics -o /dev/null "$po" 2>&1) || fail "msgfmt --check po/$language.po: $statistics"
  [[ $statistics =~ ^[0-9]+\ translated\ messages?\.$ ]] || fail "po/$language.po: $statistics"
  # Nothing left in the catalogue that the sources no longer say.
  obsolete=$(grep -c '^#~' "$po")
  ((obsolete == 0)) || fail "po/$language.po keeps $obsolete obsolete line(s) (#~)"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "message catalogues: up to date and complete ($languages)"
