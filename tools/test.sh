#!/usr/bin/env bash
# Sets everything up and runs every test: a Release build; one clang build
# with its thread-safety analysis over the program's code and with
# ThreadSanitizer, whose threaded tests it runs; every test built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then a short fuzz run.
# Warnings are errors in every build here. Each stage prints its time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Each stage says its time when it ends, and the run its whole time.
stage_name=
stage_started=$SECONDS
end_stage() {
  [[ -n $stage_name ]] && echo "== $stage_name: $((SECONDS - stage_started)) s"
  stage_name=
}
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1${2:+, $2}"
}
trap 'end_stage; echo "== whole run: $SECONDS s"' EXIT

stage "packages" "what is missing (tools/setup.sh)"
tools/setup.sh

jobs=$(nproc)

stage "release build" "the one the package ships, warnings as errors"
# Its tests include the package's (label packaging): the .deb that cpack
# makes from this build, with lintian, desktop-file-validate and appstreamcli
# failing on any error or warning.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARIN_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

stage "clang build" "thread-safety analysis as errors, with ThreadSanitizer"
# One clang build serves both: clang's thread-safety analysis
# (-Wthread-safety as errors) over the engine, the tools, the window and the
# program, where a member GUARDED_BY a mutex touched without it fails the
# build, and ThreadSanitizer for the threaded tests below. The analysis's own
# check: each lock fault of tests/thread_safety must fail.
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARIN_WERROR=ON \
  -DTOVARIN_TSAN=ON -DTOVARIN_THREAD_SAFETY=ON -DTOVARIN_WITH_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target tovarin tovarin-crawl engine_tests ui_tests
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L thread_safety --no-tests=error

stage "ThreadSanitizer" "the tests whose code runs on several threads"
# The side-by-side crawls (plan, transfers, interrupts, far and TLS
# connections, kept connections known by server, fetches cut from another
# thread, the hostile mix) and the window's: its wait hook and the desktop's
# proxy decision. Any report fails its test; Qt, libproxy and OpenSSL are
# not built with TSan, and tests/tsan.supp leaves out what happens inside
# them (each entry says why).
threaded_tests='^(ParallelWebSite|ParallelTransfers|ParallelInterrupt|ParallelOffPlan|ParallelChain|ParallelFailure|FarCrawlTest'
threaded_tests+='|SlowNearServer|TlsSessions|ProxyDecisionTest|CachedProxyDecision|ProxyDecider|ProxyDeciderInACrawl'
threaded_tests+='|AskQtForProxy|WindowCrawlTest|MainWindowSlowFetchTest|KeptConnectionCrawl|KeptConnectionEnds'
threaded_tests+='|KeptConnectionSerialServer|KeptConnectionTls|HostileMix)\.|^PageFetchTest\.CancelledFetch'
# ThreadSanitizer (clang 14) cannot map its shadow memory where the kernel
# randomises addresses with more than 28 bits: its tests then run without
# address randomisation.
no_aslr=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then no_aslr=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "$threaded_tests" --no-tests=error

stage "sanitizer build" "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARIN_WERROR=ON -DTOVARIN_SANITIZE=ON \
  -DTOVARIN_WITH_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

stage "fuzz smoke run" "libFuzzer, 20 s per target"
tools/fuzz.sh 20 build/fuzz
