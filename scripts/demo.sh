#!/usr/bin/env bash
# Shows FTP uploads reaching the resident scanner: inside a private mount
# namespace (the host's files are not touched), with empty tmpfs mounts over
# the system's own directories, it runs the development resident scanner and
# submits a few uploaded files with ftp-upload-scan, as the FTP server's hook
# would, and prints what the resident scanner receives.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build; run as root)
# It first installs what the build needs and builds the programs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
upload="$build/src/cmd/ftp-upload-scan/ftp-upload-scan"
scanner="$build/src/cmd/dev-resident-scanner/dev-resident-scanner"
job_dir=/var/velmora/quarvel/resident/in/notify-jobs

if [[ -z "${VELMO_DEMO_SANDBOX:-}" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "demo: must run as root (it needs a private mount namespace)" >&2
    exit 1
  fi
  bash scripts/setup.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ftp-upload-scan dev-resident-scanner >/dev/null
  # Mounts made in the new namespace do not propagate back to the host.
  exec unshare --mount --propagation private env VELMO_DEMO_SANDBOX=1 bash "$0" "$build"
fi

for dir in /etc/sysconfig /etc/velmo-realtime-av /var/velmora /var/lib/velmo-realtime-av /run /home; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p "$job_dir"

# Some uploaded files.
site=/home/alice/public_html
mkdir -p "$site/uploads"
printf '<?php echo "hello"; ?>\n' >"$site/index.php"
printf 'holiday photo\n' >"$site/uploads/summer 2024.jpg"
printf '<?php eval($_POST["x"]); ?>\n' >"$site/uploads/"$'caf\xc3\xa9.php'

step() { printf '\n== %s\n' "$*"; }

step "An upload while no resident scanner listens: the job waits in $job_dir"
echo "\$ ftp-upload-scan '$site/index.php'"
"$upload" "$site/index.php" 2>&1
for job in "$job_dir"/*; do
  printf '%s:\n  %s\n' "$(basename "$job")" "$(cat "$job")"
done

step "The resident scanner starts and takes the waiting job"
# Its output comes through a pipe: its readiness line first, then one line per job.
mkfifo /run/demo-scanner-output
"$scanner" >/run/demo-scanner-output 2>&1 &
scanner_pid=$!
exec {output}</run/demo-scanner-output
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
