#!/usr/bin/env bash
# Installs the Debian packages Tovarin needs, asking apt only for what is
# missing. Safe to run again: it does nothing when everything is there.
#
#   tools/setup.sh        everything: build, run, test, measure, package
#   tools/setup.sh run    only what building and running the program needs
set -euo pipefail

run_packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev libcurl4-openssl-dev libssl-dev libpcre2-dev libidn2-dev libgtest-dev
  # build: the clipboard handed to the clipboard manager at a fast end (libxcb)
  libxcb1-dev
  # build: the message catalogues of tovarin-crawl (msgfmt; xgettext and
  # msgcmp for their checks)
  gettext
  # run: the window's platform plugins, a font with Chinese glyphs and Qt's
  # own Chinese texts (the question box's buttons)
  qt6-qpa-plugins fonts-wqy-microhei qt6-translations-l10n
  # run: the desktop's proxy settings in the window (libproxy's readers of
  # GNOME's and KDE's settings, and its PAC runner)
  libproxy1-plugin-gsettings libproxy1-plugin-kconfig libproxy1-plugin-webkit
)
test_packages=(
  # tests, screenshots and benchmarks
  nginx-light openssl xvfb xauth xdotool imagemagick wget wget2 procps
  # peak memory of a benchmarked program (GNU time)
  time
  # the forward proxy of the proxy tests and the command-line client that
  # checks it; system-call counts (bench/crawl_bench --syscalls)
  squid curl strace
  # the window manager that frames the window in tools/screenshot.sh
  openbox
  # KDE's settings reader, through which libproxy reads kioslaverc (the
  # window's proxy tests; every KDE desktop has it)
  libkf5config-bin
  # fuzzing: clang with libFuzzer and its sanitizer runtimes (tools/fuzz.sh)
  clang libclang-rt-14-dev
  # the window read over the desktop's accessibility bus (tests/ui/atspi_test.cpp):
  # a private session bus (dbus-run-session), the AT-SPI bus launcher and
  # registry, and libatspi as the test's client
  dbus-daemon at-spi2-core libatspi2.0-dev
  # the window heard through a real screen reader (tests/ui/orca_test.cpp):
  # Orca, speaking through speech-dispatcher with espeak-ng
  orca speech-dispatcher speech-dispatcher-espeak-ng espeak-ng
  # the installed tree's checks and the Debian package (dpkg-shlibdeps,
  # dpkg-parsechangelog, lintian)
  desktop-file-utils appstream man-db dpkg-dev lintian
  # the Chinese locale the tests run tovarin-crawl in (localedef)
  locales
  # a private network namespace's loopback (ip) and the silent resolver in it
  # (tests/tools/stop_during_lookup_test.sh)
  iproute2 python3
)

packages=("${run_packages[@]}")
case "${1:-all}" in
  run) ;;
  all) packages+=("${test_packages[@]}") ;;
  *) echo "usage: tools/setup.sh [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
  # The tests start nginx servers of their own on loopback port 80; a system
  # nginx that the package may have started on every address would hold it.
  if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
    "${sudo_cmd[@]}" invoke-rc.d nginx stop >/dev/null 2>&1 || true
  fi
  # Likewise a system squid: the tests start their own, and one left running
  # would be a proxy on port 3128 that nothing asked for.
  if [[ " ${missing[*]} " == *" squid "* ]]; then
    "${sudo_cmd[@]}" invoke-rc.d squid stop >/dev/null 2>&1 || true
  fi
fi

# The tests run tovarin-crawl in zh_CN.UTF-8 and zh_CN.GBK; a fresh machine
# has only C and C.UTF-8. Each is made once, when it is missing (localedef
# answers no questions).
if [[ ${1:-all} == all ]]; then
  for charset in UTF-8 GBK; do
    pattern="^zh_CN\\.${charset//-/-?}\$"
    if ! locale -a 2>/dev/null | grep -qiE "$pattern"; then
      echo "setup: generating the zh_CN.$charset locale"
      "${sudo_cmd[@]}" localedef -i zh_CN -f "$charset" "zh_CN.$charset"
    fi
  done
fi
