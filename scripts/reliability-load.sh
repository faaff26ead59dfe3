#!/usr/bin/env bash
# Load run of the daemon: several users write files across a generated tree
# while velmo-realtime-av watches it, once on inotify and once on fanotify,
# inside a private mount namespace (the host's files are not touched). Checks
# that every written file reaches a job (or that a queue overflow was counted
# and logged), that the RSS stays within 10% of its size after the warm-up,
# and that the descriptor and thread counts are the same before and after.
#
# Usage: scripts/reliability-load.sh [--quick] [--dirs N] [--files N]
#          [--duration SECONDS] [--users N] [--backends "inotify fanotify"] [BUILD_DIR]
#   default: 50,000 directories, 1,000,000 files, 600 s, 4 users;
#   --quick: 2,000 directories, 20,000 files, 60 s.
# Run as root. Prints one figure line per back-end; exit status 1 when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

dirs=50000 files=1000000 duration=600 warmup=60 users=4 backends="inotify fanotify" build=build
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) dirs=2000 files=20000 duration=60 warmup=20; shift ;;
    --dirs) dirs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --backends) backends=$2; shift 2 ;;
    -*) echo "reliability-load: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
daemon="$build/src/cmd/velmo-realtime-av/velmo-realtime-av"
resident="$build/src/cmd/dev-resident-scanner/dev-resident-scanner"

if [[ -z "${VELMO_LOAD_SANDBOX:-}" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "reliability-load: must run as root (it needs a private mount namespace)" >&2
    exit 1
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target velmo-realtime-av dev-resident-scanner >/dev/null
  # Mounts made in the new namespace do not propagate back to the host.
  exec unshare --mount --propagation private env VELMO_LOAD_SANDBOX=1 bash "$0" "${args[@]}"
fi
daemon=$(realpath "$daemon") resident=$(realpath "$resident")

job_dir=/var/velmora/quarvel/resident/in/notify-jobs
lists=/etc/sysconfig/velmora/malware-filters-admin-conf/processed
work=/run/velmo-load
first_uid=2001

setup_sandbox() {
  for dir in /etc/sysconfig /etc/velmo-realtime-av /var/velmora /var/lib/velmo-realtime-av /run /home; do
    mkdir -p "$dir"
    umount -l "$dir" 2>/dev/null || true
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
  done
  mkdir -p "$job_dir" "$work" "$lists/watched" "$lists/ignored"
  # The daemon's syslog writer finds no /dev/log: its lines go to the trace.
  if [[ -e /dev/log ]]; then : >"$work/no-syslog"; mount --bind "$work/no-syslog" /dev/log; fi
  : >"$lists/basedirs-list.txt"
  printf '/home/*/public_html/\n' >"$lists/watched/av-internal.txt"
  : >"$lists/watched/av-admin.txt"; : >"$lists/ignored/av-internal.txt"; : >"$lists/ignored/av-admin.txt"
}

# dirs directories spread over the users' sites, two levels deep, each user's own.
make_tree() {
  local per_user=$((dirs / users)) u uid site
  for ((u = 0; u < users; u++)); do
    uid=$((first_uid + u)) site=/home/u$uid/public_html
    mkdir -p "$site"
    (cd "$site" && for ((d = 0; d < per_user; d++)); do echo "a$((d / 100))/b$((d % 100))"; done | xargs mkdir -p)
    chown -R "$uid:$uid" "/home/u$uid"
  done
}

# One writer per user, as that user: its share of the files, paced over the duration.
write_files() {
  local per_user=$((files / users)) u uid writers=()
  for ((u = 0; u < users; u++)); do
    uid=$((first_uid + u))
    setpriv --reuid="$uid" --regid="$uid" --clear-groups bash -c '
      site=$1 count=$2 dirs=$3 duration=$4 batch=50 start=$(date +%s%N)
      for ((i = 0; i < count; i++)); do
        d=$((i % dirs))
        printf "<?php echo %d;\n" "$i" >"$site/a$((d / 100))/b$((d % 100))/f$i.php"
        if ((i % batch == batch - 1)); then
          due=$((start + (i + 1) * duration * 1000000000 / count)) now=$(date +%s%N)
          ((due > now)) && sleep "$(printf "%d.%09d" $(((due - now) / 1000000000)) $(((due - now) % 1000000000)))"
        fi
      done' writer "/home/u$uid/public_html" "$per_user" "$((dirs / users))" "$duration" &
    writers+=($!)
  done
  wait "${writers[@]}"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { ls "/proc/$1/task" | wc -l; }
submitted() { grep -o '"/home/[^"]*"' "$work/resident.out" | sort -u | wc -l; }

failed=0
run_backend() {
  local backend=$1 fanotify=false
  [[ $backend == fanotify ]] && fanotify=true
  setup_sandbox
  make_tree
  printf 'MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: %s\n' "$fanotify" \
    >/etc/sysconfig/velmora/velmora-merged.config

  "$resident" >"$work/resident.out" 2>"$work/resident.err" &
  local resident_pid=$!
  timeout 10 bash -c "until grep -q 'listening on' '$work/resident.err'; do sleep 0.1; done"
  "$daemon" -trace "$work/trace.log" 2>"$work/daemon.err" &
  local daemon_pid=$!
  timeout 60 bash -c "until grep -q 'started realtime scanner with' '$work/trace.log' 2>/dev/null; do sleep 0.2; done"
  local used
  used=$(grep -o 'started realtime scanner with [a-z]*' "$work/trace.log" | awk '{print $NF}')
  local fds_before threads_before
  fds_before=$(fds "$daemon_pid") threads_before=$(threads "$daemon_pid")

  # RSS every 5 s while the writers run.
  (while sleep 5; do echo "$(rss_kib "$daemon_pid")"; done) >"$work/rss" &
  local sampler=$!
  local started=$SECONDS
  write_files
  local wrote_in=$((SECONDS - started))
  kill "$sampler"; wait "$sampler" 2>/dev/null || true

  # The daemon flushes every second: wait until the count has stood still for 5 s.
  local last=-1 now still=0
  while ((still < 5)); do
    sleep 1
    now=$(submitted)
    if ((now == last)); then still=$((still + 1)); else still=0 last=$now; fi
  done
  local fds_after threads_after
  fds_after=$(fds "$daemon_pid") threads_after=$(threads "$daemon_pid")
  kill -TERM "$daemon_pid"; wait "$daemon_pid" || true
  kill -TERM "$resident_pid"; wait "$resident_pid" || true

  local overflows jobs baseline peak growth
  overflows=$(grep -c 'notify queue overflow' "$work/trace.log" || true)
  jobs=$(wc -l <"$work/resident.out")
  # RSS after the warm-up: the first sample then is the baseline, the largest later one the peak.
  baseline=$(sed -n "$((warmup / 5))p" "$work/rss")
  peak=$(tail -n +"$((warmup / 5))" "$work/rss" | sort -n | tail -1)
  growth=$(awk -v b="$baseline" -v p="$peak" 'BEGIN { printf "%.1f", (p - b) * 100 / b }')
  local written=$(((files / users) * users)) verdict=ok
  if ((last != written && overflows == 0)); then verdict="FAIL: $((written - last)) files lost"; fi
  if awk -v g="$growth" 'BEGIN { exit !(g > 10) }'; then verdict="FAIL: RSS grew $growth%"; fi
  if ((fds_after != fds_before || threads_after != threads_before)); then verdict="FAIL: descriptors or threads leaked"; fi
  [[ $verdict == ok ]] || failed=1
  printf '%s (watcher %s): %d dirs, %d files written in %d s by %d users; %d in %d jobs, %d overflows logged;' \
    "$backend" "$used" "$dirs" "$written" "$wrote_in" "$users" "$last" "$jobs" "$overflows"
  printf ' RSS %s KiB after %d s, peak %s KiB (%s%%); fds %d->%d, threads %d->%d: %s\n' \
    "$baseline" "$warmup" "$peak" "$growth" "$fds_before" "$fds_after" "$threads_before" "$threads_after" "$verdict"
}

for backend in $backends; do run_backend "$backend"; done
exit "$failed"
