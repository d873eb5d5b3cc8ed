#!/usr/bin/env bash
# Makes the Debian package of a build with CPack, as the README's cpack
# makes it, in a temporary directory, and checks it: its name, its control
# fields (the configured maintainer and homepage, the run-time libraries
# among the dependencies, what is only recommended), the installed tree
# under /usr with the changelog of this version; its desktop entry and
# AppStream metadata with desktop-file-validate and appstreamcli; and, for
# the build that ships (SHIPPED 1: optimised, no sanitizers), the whole
# package with lintian. Any error or warning of theirs fails the test;
# lintian's informational tags are shown.
#
# Usage: debian_package_test.sh CPACK BUILD_DIR VERSION APP_ID MAINTAINER HOMEPAGE SHIPPED
set -uo pipefail

cpack=$1 build_dir=$2 version=$3 app_id=$4 maintainer=$5 homepage=$6 shipped=$7

tools=(dpkg-deb dpkg-shlibdeps dpkg dpkg-parsechangelog desktop-file-validate appstreamcli)
((shipped)) && tools+=(lintian)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/setup.sh installs it)"; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! timeout 100 "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
deb=$tmp/tovarin_${version}_${arch}.deb
if [[ ! -f $deb ]]; then
  echo "FAIL: no $(basename "$deb"); made: $(cd "$tmp" && ls ./*.deb 2>/dev/null)"
  exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tovarin ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == net ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer is '$(field Maintainer)', not '$maintainer'"
[[ $(field Homepage) == "$homepage" ]] || fail "Homepage is '$(field Homepage)', not '$homepage'"
[[ -n $(field Description) ]] || fail "no Description"

# Depends, one package name a line, versions dropped.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in libqt6widgets6 libqt6gui6 libqt6core6 libqt6network6 qt6-qpa-plugins libcurl4 libpcre2-8-0 \
               libidn2-0 fonts-wqy-microhei libproxy1-plugin-gsettings libproxy1-plugin-kconfig libc6 libstdc++6; do
  grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done
# The PAC runner (JavaScriptCore) and the desktop's opener are recommended,
# not required.
recommends=$(field Recommends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in libproxy1-plugin-webkit xdg-utils; do
  grep -qx "$package" <<<"$recommends" || fail "Recommends lacks $package: $(field Recommends)"
  grep -qx "$package" <<<"$depends" && fail "Depends holds $package"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/bin/tovarin /usr/bin/tovarin-crawl \
            "/usr/share/applications/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
            /usr/share/icons/hicolor/scalable/apps/tovarin.svg /usr/share/icons/hicolor/256x256/apps/tovarin.png \
            /usr/share/man/man1/tovarin.1.gz /usr/share/man/man1/tovarin-crawl.1.gz \
            /usr/share/man/zh_CN/man1/tovarin.1.gz /usr/share/man/zh_CN/man1/tovarin-crawl.1.gz \
            /usr/share/locale/zh_CN/LC_MESSAGES/tovarin-crawl.mo \
            /usr/share/doc/tovarin/copyright /usr/share/doc/tovarin/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
# Programs are stripped: a package with debug information is several times larger.
dpkg-deb -x "$deb" "$tmp/root"
for program in tovarin tovarin-crawl; do
  if command -v readelf >/dev/null && readelf -S "$tmp/root/usr/bin/$program" | grep -q '\.debug_info'; then
    fail "/usr/bin/$program is not stripped"
  fi
done

# The changelog's newest entry is this version, of the date of the newest
# release in the AppStream metadata.
changelog=$tmp/root/usr/share/doc/tovarin/changelog.gz
if [[ -f $changelog ]]; then
  gzip -dc "$changelog" >"$tmp/changelog"
  entry_version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)
  [[ $entry_version == "$version" ]] || fail "the changelog's newest entry is '$entry_version', not $version"
  entry_date=$(date -u -d "$(dpkg-parsechangelog -l "$tmp/changelog" -S Date)" +%F 2>&1)
  metainfo=$tmp/root/usr/share/metainfo/$app_id.metainfo.xml
  release_date=$(grep -o -m1 '<release [^>]*date="[^"]*"' "$metainfo" | sed 's/.*date="//; s/"$//')
  [[ $entry_date == "$release_date" ]] ||
    fail "the changelog's newest entry is of '$entry_date', the metainfo's newest release of '$release_date'"
fi

# The desktop's validators on the package's own files: desktop-file-validate
# reports warnings and hints with status 0, so any warning or error it prints
# fails; appstreamcli checks the metadata with the desktop entry and icons
# beside it, and fails on warnings by itself.
if ! validation=$(desktop-file-validate "$tmp/root/usr/share/applications/$app_id.desktop" 2>&1) ||
   grep -qE '(error|warning):' <<<"$validation"; then
  fail "desktop-file-validate: $validation"
fi
timeout 60 appstreamcli validate-tree --no-net --pedantic --explain "$tmp/root" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log"; fail "appstreamcli validate-tree"; }

# lintian on the whole package: its errors and warnings fail, its
# informational tags are shown.
if ((shipped)); then
  if ! timeout 100 lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" \
         >"$tmp/lintian.log" 2>"$tmp/lintian.err"; then
    cat "$tmp/lintian.log" "$tmp/lintian.err"
    fail "lintian reports errors or warnings"
  else
    grep '^I: ' "$tmp/lintian.log" | sed 's/^/lintian: /'
  fi
fi

# The unpacked tree is a prefix of its own: its program speaks Chinese from
# the package's catalogue.
help=$(LANGUAGE= LC_ALL=zh_CN.UTF-8 timeout 20 "$tmp/root/usr/bin/tovarin-crawl" --help)
[[ $help == "用法：tovarin-crawl "* ]] || fail "packaged tovarin-crawl --help in zh_CN.UTF-8 printed: ${help:0:200}"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, all checks passed"
