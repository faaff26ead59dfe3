#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers (clang, ASan, UBSan) in
# build-fuzz/ and runs each one for a while, starting from its seed corpus
# under tests/reliability/fuzz/corpus/<target>/.
#   scripts/fuzz.sh              10 s a target (the CI run, from scripts/test.sh)
#   scripts/fuzz.sh 3600         an hour a target (the long run)
#   scripts/fuzz.sh 60 glob      only the named targets
# New inputs that reach new code go to build-fuzz/corpus/<target>/, so a later
# run goes on from there. A crash, a sanitizer report, a hang (over 10 s for one
# input) or running out of memory stops the run with status 1; the input is left
# in build-fuzz/findings/<target>/: mend the parser, then copy the input into
# the target's seed corpus, where the ordinary builds replay it
# (ctest -R fuzz_corpus_).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true

bash scripts/setup.sh --fuzz
cxx=clang++-19
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER="$cxx" -DVELMO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_all

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in build-fuzz/tests/reliability/fuzz/fuzz_*; do
    [[ -x $program ]] && targets+=("${program##*/fuzz_}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  # Inputs up to 4 KiB, the file change records up to 8 KiB: a record with a
  # path at the system's limit must fit.
  max_len=4096
  [[ $target == filechange_events ]] && max_len=8192
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  log=build-fuzz/fuzz-$target.log
  echo "fuzz: $target for ${seconds}s"
  if build-fuzz/tests/reliability/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" tests/reliability/fuzz/corpus/"$target" >"$log" 2>&1; then
    runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz: $target ok, $runs inputs"
  else
    echo "fuzz: $target FAILED, see $log and $findings/" >&2
    tail -n 30 "$log" >&2
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
