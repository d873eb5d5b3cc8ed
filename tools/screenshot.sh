#!/usr/bin/env bash
# Takes the five pictures in docs/: the window while a slow page keeps the
# crawl waiting (docs/slow-fetch.png), the window after the finished crawl of
# a small generated site (docs/screenshot.png), the question box that a
# double-click on an entry brings up (docs/question.png), the result list's
# context menu (docs/menu.png), and the report of the crawl's visits that the
# menu opens (docs/report.png).
#
# Runs the real program on a private Xvfb display with the openbox window
# manager (so the window has its frame and title bar), serves the site with
# python3's http.server bound to 127.0.0.1 (one page of it answers only after
# a few seconds), and drives the window with xdotool.
# Usage: tools/screenshot.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
program=$build/app/tovarin
[[ -x $program ]] || { echo "screenshot: $program not built" >&2; exit 1; }
for tool in Xvfb openbox xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool missing (tools/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tries=$1; shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# The site: a start page linking to a dozen pages of different lengths and
# two downloads (listed, never fetched), and a page nobody serves (listed
# from the server's 404 answer, which has a body, and marked in the list).
# Links are relative, so any port does.
# The page "blog" is slow: the server answers it after $slow_seconds seconds.
site=$work/site
mkdir -p "$site"
pages=(news products about contact support blog faq careers press partners history team)
slow_page=blog
slow_seconds=6
{
  echo '<html><head><title>Tovarin demo</title></head><body><h1>Demo site</h1>'
  for p in "${pages[@]}"; do echo "<a href=\"/$p.html\">$p</a>"; done
  echo '<a href="/files/tovarin-setup.exe">setup</a> <a href="/files/manual.pdf">manual</a>'
  echo '<a href="/oldprices.html">old prices</a>'
  echo '</body></html>'
} > "$site/index.html"
n=0
for p in "${pages[@]}"; do
  n=$((n + 1))
  { echo "<html><body><h1>$p</h1>"; printf 'text %.0s' $(seq 1 "$n"); echo '</body></html>'; } > "$site/$p.html"
done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat > "$work/serve.py" <<'PY'
import functools, http.server, os, sys, time
site, port, slow, seconds, mark = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == slow:
            open(mark, "w").close()
            time.sleep(seconds)
        super().do_GET()
handler = functools.partial(Handler, directory=site)
http.server.ThreadingHTTPServer(("127.0.0.1", port), handler).serve_forever()
PY
python3 "$work/serve.py" "$site" "$port" "/$slow_page.html" "$slow_seconds" "$work/slow-asked" \
  2> "$work/http.log" > /dev/null &
pids+=($!)
wait_for 50 python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()"

# A private display with a window manager.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 50 test -s "$work/display"
export DISPLAY=:$(head -n1 "$work/display")
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 50 xdotool search --class openbox || true
sleep 0.5

LANG=C.UTF-8 "$program" > "$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)
wait_for 100 xdotool search --onlyvisible --name '^Tovarin$'
wid=$(xdotool search --onlyvisible --name '^Tovarin$' | head -n1)
sleep 0.5
xdotool windowactivate --sync "$wid" || true

# Type the address into 编辑框1 and press "Get" (client coordinates).
xdotool mousemove --window "$wid" 200 44 click 1
xdotool type --delay 20 "http://127.0.0.1:$port/"
xdotool mousemove --window "$wid" 400 40 click 1

# While the slow page keeps the crawl waiting: the pages listed before it
# are on the screen, the newest selected.
wait_for 200 test -e "$work/slow-asked"
sleep 1
xdotool mousemove --window "$wid" 440 340
import -window root "$root/docs/slow-fetch.png"

# The crawl has ended once every page was requested (downloads never are),
# the missing one too.
expected=$((${#pages[@]} + 2))
wait_for 200 bash -c "[ \$(grep -c '\"GET ' '$work/http.log') -ge $expected ]"
sleep 1
xdotool mousemove --window "$wid" 440 340
sleep 0.3
import -window root "$root/docs/screenshot.png"

# Double-click the third entry: the question box comes up over the window.
xdotool mousemove --window "$wid" 120 152 click --repeat 2 --delay 60 1
wait_for 50 xdotool search --onlyvisible --name '^信息：$'
sleep 0.5
import -window root "$root/docs/question.png"

# Cancel the box, then right-click the fourth entry: its context menu.
xdotool key Escape
sleep 0.3
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool mousemove --window "$wid" 150 170 click 3
sleep 0.5
import -window root "$root/docs/menu.png"

# Up from no item takes the menu's last, 查看报告…; Return opens the report.
xdotool key Up
sleep 0.2
xdotool key Return
wait_for 50 xdotool search --onlyvisible --name '^抓取报告$'
report=$(xdotool search --onlyvisible --name '^抓取报告$' | head -n1)
xdotool windowmove "$report" 10 60
sleep 0.8
import -window root "$root/docs/report.png"

# Esc closes the report, the next Esc the window; the program ends normally.
xdotool key Escape
sleep 0.3
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key Escape
status=0
for ((i = 0; i < 50; i++)); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid" || status=$?
echo "screenshot: docs/slow-fetch.png, docs/screenshot.png, docs/question.png, docs/menu.png and docs/report.png written; tovarin exited with status $status"
