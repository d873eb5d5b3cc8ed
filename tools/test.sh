#!/usr/bin/env bash
# Sets everything up and runs every test: a Release build; clang's
# thread-safety analysis over the program's code; the threaded tests built
# with ThreadSanitizer; every test built with AddressSanitizer and
# UndefinedBehaviorSanitizer; then a short fuzz run. Warnings are errors in
# every build here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tools/setup.sh

jobs=$(nproc)

echo "== release build (the one the package ships), warnings as errors"
# Its tests include the package's (label packaging): the .deb that cpack
# makes from this build, with lintian, desktop-file-validate and appstreamcli
# failing on any error or warning.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARIN_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== thread-safety analysis (clang -Wthread-safety as errors): engine, tools, window, program"
# A member GUARDED_BY a mutex touched without it fails this build. The tests
# are not built here (the builds above and below compile them); the
# analysis's own check is: each lock fault of tests/thread_safety must fail.
CC=clang CXX=clang++ cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARIN_WERROR=ON \
  -DTOVARIN_THREAD_SAFETY=ON -DTOVARIN_WITH_TESTS=OFF -DTOVARIN_WITH_BENCH=OFF
cmake --build build/thread-safety -j "$jobs"
ctest --test-dir build/thread-safety --output-on-failure -j "$jobs" -L thread_safety --no-tests=error

echo "== ThreadSanitizer build: the tests whose code runs on several threads"
# The side-by-side crawls (plan, transfers, interrupts, far and TLS
# connections, kept connections known by server, fetches cut from another
# thread) and the window's: its wait hook and the desktop's proxy decision. Any report fails its test; Qt,
# libproxy and OpenSSL are not built with TSan, and tests/tsan.supp leaves
# out what happens inside them (each entry says why).
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARIN_WERROR=ON \
  -DTOVARIN_TSAN=ON -DTOVARIN_WITH_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target engine_tests ui_tests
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

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARIN_WERROR=ON -DTOVARIN_SANITIZE=ON \
  -DTOVARIN_WITH_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== fuzz smoke run (libFuzzer, 20 s per target)"
tools/fuzz.sh 20 build/fuzz
