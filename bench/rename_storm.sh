#!/bin/bash
# The rename storm case against two builds of the daemon, side by side: a
# customer renames a directory of 300 scripts back and forth for a second
# while a neighbour writes a script every 50 ms, on inotify and on fanotify.
# Prints, per build and back-end, the renames made, the daemon's CPU from the
# storm's start until every script has reached a job (or 60 s) and in the 2 s
# after, the neighbour's latencies (write to job, at flush resolution), and
# the paths and jobs sent.
#
#   bench/rename_storm.sh [BUILD_DIR] [BASE_REV]
#
# BUILD_DIR is a configured build of this tree (default build); BASE_REV the
# revision to compare with (default main), whose daemon is built from a copy
# of its tree under /tmp. Runs as root (the case runs in the tests' namespace
# sandbox). The base's run fails the case's checks when the base stalls; its
# figures are printed all the same.
set -euo pipefail

cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
base=${2:-main}
copy=/tmp/velmo-rename-storm-base
test_binary="$build/tests/reliability/evasion/reliability_rename_storm_tests"

cmake --build "$build" -j2 --target reliability_rename_storm_tests velmo-realtime-av >/dev/null

rm -rf "$copy"
mkdir -p "$copy"
git archive "$base" | tar -x -C "$copy"
cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$copy/build" -j2 --target velmo-realtime-av >/dev/null

run() {
  local label=$1 daemon=$2
  echo "== $label"
  RENAME_STORM_DAEMON="$daemon" "$test_binary" 2>&1 | grep -E '^rename storm on|^\[ +(OK|FAILED) +\]' || true
}

run "$base ($(git rev-parse --short "$base"))" "$copy/build/src/cmd/velmo-realtime-av/velmo-realtime-av"
run "this tree ($(git rev-parse --short HEAD))" "$build/src/cmd/velmo-realtime-av/velmo-realtime-av"
