#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release build runs all tests (unit
# and end-to-end, which need root) and the inotify and fanotify end-to-end tests a
# second time with the plain way of inspecting files forced, then the unit tests run
# again under AddressSanitizer+UBSan and under ThreadSanitizer, and last every
# fuzz target runs 10 s from its seed corpus (scripts/fuzz.sh; its long run is
# apart).
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the Release build only
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j"$jobs"
# The inotify and fanotify end-to-end tests once more with files inspected by
# the plain system calls, as on a host whose kernel or filter refuses io_uring.
IO_URING_DISABLED=1 ctest --test-dir build -L e2e -R '(in|fan)otify' --output-on-failure -j"$jobs"

if [[ "${1:-}" == "--quick" ]]; then
  exit 0
fi

build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=address -DVELMO_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=thread -DVELMO_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L unit --output-on-failure -j"$jobs"

bash scripts/fuzz.sh 10
