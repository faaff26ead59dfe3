#!/usr/bin/env bash
# Shows the daemon and the FTP upload hook handing files to the resident
# scanner. Everything runs inside a private mount namespace with empty tmpfs
# mounts over the system's own directories, so the host's files are not
# touched.
#
# Part 1: velmo-realtime-av runs as the service manager would run it, with
# scanning switched on in the agent configuration and path lists that watch
# the users' public_html directories (their cache directories ignored). A few
# users write files; the demo prints which files reached the development
# resident scanner, which did not, and the daemon's log lines that say why.
#
# Part 2: ftp-upload-scan submits a few uploaded files, as the FTP server's
# hook would, first while no resident scanner listens.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build; run as root)
# It first installs what the build needs and builds the programs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
daemon="$build/src/cmd/velmo-realtime-av/velmo-realtime-av"
upload="$build/src/cmd/ftp-upload-scan/ftp-upload-scan"
scanner="$build/src/cmd/dev-resident-scanner/dev-resident-scanner"
job_dir=/var/velmora/quarvel/resident/in/notify-jobs
lists=/etc/sysconfig/velmora/malware-filters-admin-conf/processed
agent_config=/etc/sysconfig/velmora/velmora-merged.config

if [[ -z "${VELMO_DEMO_SANDBOX:-}" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "demo: must run as root (it needs a private mount namespace)" >&2
    exit 1
  fi
  bash scripts/setup.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target velmo-realtime-av ftp-upload-scan dev-resident-scanner >/dev/null
  # Mounts made in the new namespace do not propagate back to the host.
  exec unshare --mount --propagation private env VELMO_DEMO_SANDBOX=1 bash "$0" "$build"
fi

for dir in /etc/sysconfig /etc/velmo-realtime-av /var/velmora /var/lib/velmo-realtime-av /run /home; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p "$job_dir" /run/demo
# The syslog is not the demo's: the daemon writes its log to a trace file.
if [[ -e /dev/log ]]; then
  : >/run/demo/no-syslog
  mount --bind /run/demo/no-syslog /dev/log
fi

step() { printf '\n== %s\n' "$*"; }

# Waits up to 10 s for a line holding text to appear in file.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 100); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$text' in $file" >&2
  return 1
}

# Writes content into path as the user who owns path's directory.
write_as_owner() {
  local path=$1 content=$2 owner
  owner=$(stat -c %u "$(dirname "$path")")
  printf '%s' "$content" | setpriv --reuid="$owner" --regid="$owner" --clear-groups tee "$path" >/dev/null
}

########################################################################
step "Part 1: the daemon"

# The path lists the security suite's agent would write.
mkdir -p "$lists/watched" "$lists/ignored"
: >"$lists/basedirs-list.txt"
echo '/home/*/public_html/' >"$lists/watched/av-internal.txt"
: >"$lists/watched/av-admin.txt"
echo '^/home/[^/]+/public_html/cache(/.*)?$' >"$lists/ignored/av-internal.txt"
: >"$lists/ignored/av-admin.txt"
printf 'MALWARE_SCANNING:\n  enable_scan_inotify: true\n' >"$agent_config"
echo "agent configuration $agent_config:"
sed 's/^/  /' "$agent_config"
echo "watched: $(cat "$lists/watched/av-internal.txt")   ignored: $(cat "$lists/ignored/av-internal.txt")"

# Three users' sites.
uid=1001
for user in alice bob carol; do
  mkdir -p "/home/$user/public_html/cache"
  chown -R "$uid:$uid" "/home/$user"
  uid=$((uid + 1))
done

"$scanner" >/run/demo/resident.out 2>/run/demo/resident.err &
resident_pid=$!
wait_for /run/demo/resident.err "listening on"

log=/run/demo/daemon.log
"$daemon" -trace "$log" &
daemon_pid=$!
wait_for "$log" "started realtime scanner with"
grep -E 'service started|started realtime scanner' "$log" | sed 's/^/  log: /'

index=/home/alice/public_html/index.php
shell=/home/bob/public_html/shell.php
readme=/home/carol/public_html/readme.txt
cached=/home/alice/public_html/cache/page.php
contact=/home/bob/public_html/contact.php

echo "writing:"
echo "  $index    by alice, a PHP script"
write_as_owner "$index" '<?php echo "hello"; ?>'
echo "  $shell      by root"
printf '<?php system($_GET["c"]); ?>' >"$shell"
echo "  $readme   by carol, plain text"
write_as_owner "$readme" 'Opening hours: 9 to 5.'
echo "  $cached by alice, under an ignored directory"
write_as_owner "$cached" '<?php echo "cached"; ?>'
echo "  $contact    by bob, a PHP script"
write_as_owner "$contact" '<?php mail($to, $subject, $body); ?>'

# The daemon decides the files in the order they were written: once the last
# one has reached the resident scanner, every earlier one has been decided.
wait_for /run/demo/resident.out "$contact"

step "What the resident scanner received (one JSON line per job)"
sed 's/^/  /' /run/demo/resident.out

step "File by file, with the daemon's log lines about it"
for file in "$index" "$shell" "$readme" "$cached" "$contact"; do
  if grep -qF "\"$file\"" /run/demo/resident.out; then
    echo "$file: reached the resident scanner"
  else
    echo "$file: not submitted"
  fi
  # A file under an ignored directory never becomes an event: the log names
  # the directory, which the daemon does not watch.
  { grep -F -- "$file" "$log" | grep -v 'flushed to quarvel'
    grep -- " ignoring $(dirname "$file")\$" "$log"; } | sed 's/^/  log: /' || true
done

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
echo
echo "daemon stopped on SIGTERM (exit status $status): $(tail -n 1 "$log")"
kill -TERM "$resident_pid"
wait "$resident_pid" || true

########################################################################
step "Part 2: FTP uploads"

# Some uploaded files.
site=/home/alice/public_html
mkdir -p "$site/uploads"
printf 'holiday photo\n' >"$site/uploads/summer 2024.jpg"
printf '<?php eval($_POST["x"]); ?>\n' >"$site/uploads/"$'caf\xc3\xa9.php'

step "An upload while no resident scanner listens: the job waits in $job_dir"
echo "\$ ftp-upload-scan '$site/index.php'"
"$upload" "$site/index.php" 2>&1
for job in "$job_dir"/*; do
  printf '%s:\n  %s\n' "$(basename "$job")" "$(cat "$job")"
done

step "The resident scanner starts and takes the waiting job"
# Its output comes through a pipe: its readiness line first, then one line per job.
mkfifo /run/demo/scanner-output
"$scanner" >/run/demo/scanner-output 2>&1 &
scanner_pid=$!
exec {output}</run/demo/scanner-output
read -r -t 10 ready <&"$output"
echo "$ready"
read -r -t 10 line <&"$output"
echo "received: $line"

step "Two more uploads, each notified at once"
for file in "$site/uploads/summer 2024.jpg" "$site/uploads/"$'caf\xc3\xa9.php'; do
  echo "\$ ftp-upload-scan '$file'"
  "$upload" "$file" 2>&1
  read -r -t 10 line <&"$output"
  echo "received: $line"
done

step "Jobs left in $job_dir: $(ls -A "$job_dir" | wc -l)"
kill -TERM "$scanner_pid"
status=0
wait "$scanner_pid" || status=$?
echo "resident scanner stopped on SIGTERM (exit status $status)"
