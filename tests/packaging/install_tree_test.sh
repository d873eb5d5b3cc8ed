#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the installed tree: both
# programs, the desktop entry, the icon at every size, the AppStream metadata,
# the manual pages (English and Chinese) and the documentation, with
# desktop-file-validate, appstreamcli and man, and the message catalogues,
# which tovarin-crawl finds even once the prefix is moved elsewhere.
#
# Usage: install_tree_test.sh CMAKE BUILD_DIR VERSION APP_ID BUG_URL
set -uo pipefail

cmake=$1 build_dir=$2 version=$3 app_id=$4 bug_url=$5

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (tools/setup.sh installs it)"; exit 1; }; }

need desktop-file-validate
need appstreamcli
need od

if ! timeout 60 "$cmake" --install "$build_dir" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

share=$prefix/share
desktop=$share/applications/$app_id.desktop
metainfo=$share/metainfo/$app_id.metainfo.xml

# Programs: installed, executable, and the command line one runs from there.
for program in tovarin tovarin-crawl; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed as an executable"
done
# The command's synopsis as the program itself prints it, which the manual
# page must show too ("tovarin-crawl [--parallel N] ...").
synopsis=
if [[ -x $prefix/bin/tovarin-crawl ]]; then
  help=$(timeout 20 "$prefix/bin/tovarin-crawl" --help) || fail "installed tovarin-crawl --help did not exit 0"
  [[ $help == "Usage: tovarin-crawl "* ]] || fail "installed tovarin-crawl --help printed: ${help:0:200}"
  synopsis=${help%%$'\n'*}
  synopsis=${synopsis#Usage: }
fi

# Every installed file, so that nothing lands beside the expected tree.
# Manual pages and the changelog are compressed where gzip was found at
# configure time.
expected=(
  bin/tovarin bin/tovarin-crawl
  "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml"
  share/icons/hicolor/scalable/apps/tovarin.svg
  share/doc/tovarin/copyright
  share/locale/zh_CN/LC_MESSAGES/tovarin-crawl.mo
)
sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/tovarin.png"); done
installed_name() {  # the path as installed, compressed or not
  if [[ -f $prefix/$1.gz ]]; then echo "$1.gz"; else echo "$1"; fi
}
for file in share/man/man1/tovarin.1 share/man/man1/tovarin-crawl.1 \
            share/man/zh_CN/man1/tovarin.1 share/man/zh_CN/man1/tovarin-crawl.1 \
            share/doc/tovarin/changelog; do
  expected+=("$(installed_name "$file")")
done
actual=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [[ $actual != "$wanted" ]]; then
  fail "installed files differ from the expected tree:"
  diff <(echo "$wanted") <(echo "$actual")
fi

# Desktop entry: valid, and starting the program without arguments.
if [[ -f $desktop ]]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
  # key=value lines of the main group, as "key=value"
  entry=$(sed -n '/^\[Desktop Entry\]/,/^\[/{/^[A-Za-z]/p}' "$desktop")
  while read -r line; do
    grep -qxF "$line" <<<"$entry" || fail "desktop entry lacks the line '$line'"
  done <<'EOF'
Type=Application
Name=Tovarin
Exec=tovarin
Icon=tovarin
Categories=Network;
Terminal=false
EOF
  grep -q '^Name\[zh_CN\]=.' <<<"$entry" || fail "desktop entry has no Chinese name"
fi

# Icons: every PNG is a PNG of its directory's size.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for s in "${sizes[@]}"; do
  png=$share/icons/hicolor/${s}x${s}/apps/tovarin.png
  [[ -f $png ]] || continue
  [[ $(od -An -tx1 -N8 "$png" | tr -d ' \n') == 89504e470d0a1a0a ]] || { fail "$png is not a PNG"; continue; }
  [[ $(png_size "$png") == "${s}x${s}" ]] || fail "$png is $(png_size "$png"), not ${s}x${s}"
done
svg=$share/icons/hicolor/scalable/apps/tovarin.svg
[[ ! -f $svg ]] || grep -q '<svg' "$svg" || fail "$svg is not an SVG"

# AppStream metadata: valid, and naming this desktop entry, version and licences.
if [[ -f $metainfo ]]; then
  appstreamcli validate --no-net --pedantic --explain "$metainfo" || fail "appstreamcli validate $metainfo"
  for pattern in "<id>$app_id</id>" \
                 "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
                 "<release version=\"$version\"" \
                 '<metadata_license>CC0-1.0</metadata_license>' \
                 '<project_license>MIT</project_license>' \
                 '<content_rating type="oars-1.1"'; do
    grep -qF "$pattern" "$metainfo" || fail "metainfo lacks $pattern"
  done
fi

# Manual pages: the sections a reader looks for, this version in the header,
# no warnings when rendered as lintian renders them, and texts the rendered
# page must show. A page's source text, uncompressed.
page_source() { if [[ $1 == *.gz ]]; then gzip -dc "$1"; else cat "$1"; fi; }
# check_man_page LANGUAGE PAGE TITLE SECTION... -- TEXT...
# LANGUAGE is "" for the English page, rendered in C.UTF-8 as lintian renders
# it, or a language such as zh_CN, whose page is rendered in its UTF-8 locale
# as its readers see it.
check_man_page() {
  local language=$1 page title=$3 locale=C.UTF-8
  page=$prefix/$(installed_name "share/man/${language:+$language/}man1/$2")
  [[ -z $language ]] || locale=$language.UTF-8
  shift 3
  local sections=() texts=()
  while (($#)) && [[ $1 != -- ]]; do sections+=("$1"); shift; done
  (($#)) && shift
  texts=("$@")
  [[ -f $page ]] || { fail "no manual page $page"; return; }
  local source_text
  source_text=$(page_source "$page")
  for section in "${sections[@]}"; do
    grep -qxE "\.SH \"?$section\"?" <<<"$source_text" || fail "$page has no section $section"
  done
  grep -q "^\.TH $title 1 .*\"Tovarin $version\"" <<<"$source_text" || fail "$page: header does not name version $version"
  grep -q '@[A-Z_]*@' <<<"$source_text" && fail "$page: a placeholder is left: $(grep -o '@[A-Z_]*@' <<<"$source_text" | head -1)"
  if ! command -v man >/dev/null; then
    echo "note: man is not installed; $page was not rendered"
    return
  fi
  local rendered
  rendered=$(LC_ALL=$locale MANROFFSEQ='' MANWIDTH=80 timeout 30 man --warnings -E UTF-8 -l "$page" 2>"$tmp/man.err")
  [[ ! -s $tmp/man.err ]] && [[ -n $rendered ]] || { cat "$tmp/man.err"; fail "man -l $page rendered with warnings or nothing"; }
  # In the manual's tree, man sets a Chinese page with groff's Chinese macros,
  # which break lines between Chinese characters; a copy read from anywhere
  # else (man -l on a downloaded page) is set without them, and then only the
  # ends of its source lines are places to break: they must still fit.
  if [[ -n $language ]]; then
    page_source "$page" >"$tmp/page.1"
    LC_ALL=$locale MANROFFSEQ='' MANWIDTH=80 timeout 30 man --warnings -E UTF-8 -l "$tmp/page.1" >/dev/null 2>"$tmp/man.err"
    [[ ! -s $tmp/man.err ]] || { cat "$tmp/man.err"; fail "man -l on a copy of $page out of the manual's tree rendered with warnings"; }
  fi
  # One line, words hyphenated at a line's end joined again (U+2010), runs of
  # blanks from justified lines made one.
  rendered=$(LC_ALL=C sed -z 's/\xe2\x80\x90\n *//g; s/\n */ /g' <<<"$rendered" | tr -s ' ')
  for text in "${texts[@]}"; do
    grep -qF -- "$text" <<<"$rendered" || fail "rendered $page lacks '$text'"
  done
}
[[ $synopsis == "tovarin-crawl "* ]] || fail "no synopsis from tovarin-crawl --help to look for"
check_man_page '' tovarin-crawl.1 'TOVARIN\\-CRAWL' \
  NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT 'EXIT STATUS' EXAMPLES 'REPORTING BUGS' \
  -- '有效：V 总共：T' "$synopsis" '130' "$bug_url"
check_man_page '' tovarin.1 TOVARIN \
  NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT FILES 'REPORTING BUGS' \
  -- '有效：' 'xdg-open' 'http_proxy' 'no_proxy' 'SSL_CERT_FILE' 'SSL_CERT_DIR' '.config/QtProject.conf' "$bug_url"
# The Chinese pages: the same synopsis, names and address, in Chinese.
check_man_page zh_CN tovarin-crawl.1 'TOVARIN\\-CRAWL' \
  名称 概述 描述 选项 输出 退出状态 示例 报告缺陷 \
  -- '名称' '有效：V 总共：T' "$synopsis" '130' "$bug_url"
check_man_page zh_CN tovarin.1 TOVARIN \
  名称 概述 描述 退出状态 环境 文件 报告缺陷 \
  -- '名称' '有效：' 'xdg-open' 'http_proxy' 'no_proxy' 'SSL_CERT_FILE' 'SSL_CERT_DIR' '.config/QtProject.conf' "$bug_url"

# The catalogues are found from the program's own place: the whole prefix
# moved elsewhere still speaks Chinese in zh_CN.UTF-8 and English in C.
moved=$tmp/moved/somewhere
mkdir -p "${moved%/*}" && mv "$prefix" "$moved"
if [[ -x $moved/bin/tovarin-crawl ]]; then
  help=$(LANGUAGE= LC_ALL=zh_CN.UTF-8 timeout 20 "$moved/bin/tovarin-crawl" --help)
  [[ $help == "用法：tovarin-crawl "* ]] || fail "moved tovarin-crawl --help in zh_CN.UTF-8 printed: ${help:0:200}"
  help=$(LANGUAGE= LC_ALL=C timeout 20 "$moved/bin/tovarin-crawl" --help)
  [[ $help == "Usage: tovarin-crawl "* ]] || fail "moved tovarin-crawl --help in C printed: ${help:0:200}"
  error=$(LANGUAGE= LC_ALL=zh_CN.UTF-8 timeout 20 "$moved/bin/tovarin-crawl" --parallel 0 x 2>&1)
  [[ $error == *"无效的 --parallel 值“0”"* ]] || fail "moved tovarin-crawl usage error in zh_CN.UTF-8: ${error:0:200}"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed tree at a temporary prefix: all checks passed"
