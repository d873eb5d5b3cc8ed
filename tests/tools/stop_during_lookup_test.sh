#!/usr/bin/env bash
# Ctrl-C during a host-name look-up that is never answered: tovarin-crawl
# ends at once (status 130, the counters printed), one page at a time and
# side by side, rather than waiting for the resolver.
#
# The resolver is a UDP and TCP socket on 127.0.0.53 that reads queries and
# never answers, named by a resolv.conf bound over /etc/resolv.conf in a
# private mount and network namespace (only its loopback is up), so nothing
# outside the test is asked or touched. Needs root and unshare; skipped
# (status 77) otherwise.
#
# Usage: stop_during_lookup_test.sh TOVARIN_CRAWL
set -uo pipefail

crawl=$1
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null || ! command -v python3 >/dev/null; then
  echo "SKIP: needs root, unshare and python3 for a private network and mount namespace"
  exit 77
fi
if ! unshare -mn true 2>/dev/null; then
  echo "SKIP: this machine refuses new mount and network namespaces"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "nameserver 127.0.0.53" >"$tmp/resolv.conf"
printf '127.0.0.1 localhost\n' >"$tmp/hosts"
cat >"$tmp/silent_resolver.py" <<'PY'
import socket, sys, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.53", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.53", 53))
tcp.listen(8)
open(sys.argv[1], "w").close()  # ready
deadline = time.monotonic() + 60
udp.settimeout(1)
while time.monotonic() < deadline:
    try:
        udp.recvfrom(4096)  # swallowed
    except socket.timeout:
        pass
PY

# Inside the namespaces: each mode crawls a name no one answers for, gets
# SIGINT one second into its look-up, and must be gone within 3 s.
cat >"$tmp/inside.sh" <<'SH'
set -u
tmp=$1 crawl=$2
ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null || exit 3
mount --bind "$tmp/resolv.conf" /etc/resolv.conf || exit 3
mount --bind "$tmp/hosts" /etc/hosts || exit 3
python3 "$tmp/silent_resolver.py" "$tmp/ready" & resolver=$!
for _ in $(seq 50); do [[ -e $tmp/ready ]] && break; sleep 0.1; done
[[ -e $tmp/ready ]] || exit 3
status=0
for mode in "--parallel 1" "" "--parallel 8"; do
  # shellcheck disable=SC2086
  "$crawl" $mode http://never.answered.test/ 1 >"$tmp/out" 2>"$tmp/err" & pid=$!
  sleep 1
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL [$mode]: the crawl ended before the stop: $(cat "$tmp/err")"; status=1; continue
  fi
  kill -INT "$pid"
  gone=no
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || { gone=yes; break; }; sleep 0.1; done
  if [[ $gone == no ]]; then
    echo "FAIL [$mode]: still running 3 s after Ctrl-C during the look-up"; kill -KILL "$pid"; status=1
  fi
  wait "$pid"; code=$?
  [[ $code -eq 130 ]] || { echo "FAIL [$mode]: exit status $code, not 130"; status=1; }
  grep -q '总共：' "$tmp/err" || grep -q 'total' "$tmp/err" || { echo "FAIL [$mode]: no counters: $(cat "$tmp/err")"; status=1; }
done
kill "$resolver"
exit $status
SH
unshare -mn bash "$tmp/inside.sh" "$tmp" "$crawl"
code=$?
if [[ $code -eq 3 ]]; then echo "SKIP: the namespaces could not be set up"; exit 77; fi
[[ $code -eq 0 ]] && echo "PASS: Ctrl-C during a look-up that is never answered ends the crawl at once"
exit $code
