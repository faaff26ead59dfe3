#!/usr/bin/env bash
# Checks the packages that scripts/package.sh wrote, as root:
#   - lintian finds no error or warning in the .deb and in the .ddeb;
#   - in each package the units pass systemd-analyze verify, in the .deb
#     where this Debian keeps units, in the .rpm in /usr/lib/systemd/system,
#     and ExecStart names the installed daemon, which prints the version both
#     packages carry, also after catching a C++ exception;
#   - rpm lists the files, the requirements, the scriptlets and the logrotate
#     rule as configuration; it requires of the host only glibc up to 2.34
#     (RHEL 9's), libsystemd, libcurl and what the scriptlets run, and its
#     binaries need no newer glibc symbol, no libstdc++ one and no library
#     Debian alone names so;
#   - the binaries of both are hardened (PIE, BIND_NOW, RELRO, stack canaries,
#     fortified calls) and stripped, their debug information kept apart,
#     compressed and not executable;
#   - the logrotate rule parses; the manual pages carry the date and version;
#   - the .deb installs into a throwaway root (dpkg --root with an empty
#     database): files, directories and enablement in place; and upgrade,
#     removal and purge leave what each should;
#   - in private namespaces over a throwaway copy of this system, with a real
#     service manager booted in them on a /dev of its own: the .deb installs
#     and starts the service before the path lists exist (the install
#     returns, the service starts watching once they are written), dpkg owns
#     the units the manager loaded, a script a user writes reaches the
#     resident scanner with inotify and then with fanotify under the unit's
#     sandbox, the daemon's mount namespace is the sandbox declared, a trace
#     file is private and rotated by the packaged rule while the daemon
#     writes, a broken agent configuration shows, the file change installer's
#     sandbox lets a package install and rates at most its bound, and the
#     purge stops the service and removes it, warning of nothing; the host's
#     /dev gains nothing.
# Usage: scripts/check-packages.sh [DIR]   (default: build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/packages}
deb=$(ls "$dir"/velmo-realtime-av_*.deb)
ddeb=$(ls "$dir"/velmo-realtime-av-dbgsym_*.ddeb)
rpm_file=$(ls "$dir"/velmo-realtime-av-*.rpm)
debuginfo=$(ls "$dir"/velmo-realtime-av-debuginfo-*.tar.gz)
resident_scanner=$PWD/build-package/src/cmd/dev-resident-scanner/dev-resident-scanner
version=$(dpkg-deb -f "$deb" Version)
# Where the units are: in the .deb this Debian's own directory (systemd.pc),
# in the .rpm the RPM family's.
deb_units=$(pkg-config --variable=systemdsystemunitdir systemd)
rpm_units=/usr/lib/systemd/system

work=$(mktemp -d /tmp/velmo-packages.XXXXXX)
booted_pid=""
cgroup=""
# Ends the booted system, if any, and removes its cgroup.
shut_down() {
  if [[ -n "$booted_pid" ]]; then
    kill -KILL "$booted_pid" 2>/dev/null || true
    while kill -0 "$booted_pid" 2>/dev/null; do sleep 0.1; done
    booted_pid=""
  fi
  # The killed processes leave their cgroups a moment after they die.
  for _ in $(seq 50); do
    [[ -n "$cgroup" && -d "$cgroup" ]] || break
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
  done
}
cleanup() {
  shut_down
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
# check NAME COMMAND...: runs the command, counts and prints the outcome.
check() {
  local name=$1
  shift
  local output started=$SECONDS
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok: $name ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    echo "FAILED: $name ($((SECONDS - started)) s)" >&2
    [[ -n "$output" ]] && sed 's/^/  /' <<<"$output" >&2
  fi
  return 0
}

########################################################################
# Static checks

# lintian_clean PACKAGE: errors and warnings fail; every tag is shown then.
lintian_clean() {
  local status=0
  lintian --fail-on error,warning --tag-display-limit 0 --display-info "$1" >"$work/lintian.out" 2>&1 || status=$?
  grep -v 'root privileges' "$work/lintian.out" | sed 's/^/  lintian: /' >&2 || true
  return $status
}
check "lintian: no error or warning in the .deb" lintian_clean "$deb"
check "lintian: no error or warning in the -dbgsym .ddeb" lintian_clean "$ddeb"

mkdir -p "$work/deb" "$work/rpm"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/rpm" && rpm2cpio "$OLDPWD/$rpm_file" | cpio -idm --quiet)

# verify_units ROOT UNIT_DIR: the units are in UNIT_DIR and nowhere else, and
# verify. They name programs of other packages too: the service manager's own
# targets and kill. Copies of this system's stand in for those dependencies.
verify_units() {
  local root=$1 units=$2 unit exec_start
  for unit in velmo-realtime-av.service velmo-realtime-av-fchange-installer.service; do
    [[ "$(find "$root" -name "$unit" -printf '/%P\n')" == "$units/$unit" ]] ||
      { echo "$unit: in $(find "$root" -name "$unit" -printf '/%h ')"; return 1; }
  done
  mkdir -p "$root/usr/lib/systemd/system"
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  install -D -m 0755 /bin/kill "$root/bin/kill"
  for unit in velmo-realtime-av.service velmo-realtime-av-fchange-installer.service; do
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root$units/$unit")
    [[ "$exec_start" == /usr/sbin/velmo-realtime-av ]] || { echo "$unit: ExecStart=$exec_start"; return 1; }
    [[ -x "$root$exec_start" ]] || { echo "$unit: $exec_start is not an executable of the package"; return 1; }
    # Documentation= must name a page of the package: man looks there only.
    MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$units/$unit" || return 1
  done
  [[ "$("$root/usr/sbin/velmo-realtime-av" -version)" == "velmo-realtime-av version $version" ]]
}
check ".deb: units in $deb_units verify, ExecStart is its daemon, version $version" verify_units "$work/deb" "$deb_units"
check ".rpm: units in $rpm_units verify, ExecStart is its daemon, version $version" verify_units "$work/rpm" "$rpm_units"

# exception_caught ROOT: the daemon catches what yaml-cpp throws for a
# malformed config.yaml and goes on to print its version. In the .rpm's the
# unwinder is libgcc's, linked in, finding frames without glibc 2.35's
# _dl_find_object. The file is put in a private overlay of /etc.
exception_caught() {
  local layers=$work/etc-layers printed
  mkdir -p "$layers"
  printed=$(unshare --mount --propagation private sh -c '
    set -e
    mount -t tmpfs tmpfs "$1"
    mkdir "$1/upper" "$1/work"
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc
    mkdir -p /etc/velmo-realtime-av
    printf "reporting: [unclosed\n" >/etc/velmo-realtime-av/config.yaml
    exec "$2" -version' sh "$layers" "$1/usr/sbin/velmo-realtime-av" 2>&1) || { echo "$printed"; return 1; }
  [[ "$printed" == "velmo-realtime-av version $version" ]] || { echo "$printed"; return 1; }
}
check ".deb: the daemon catches a C++ exception (a malformed config.yaml) and goes on" exception_caught "$work/deb"
check ".rpm: the daemon catches a C++ exception (a malformed config.yaml) and goes on" exception_caught "$work/rpm"

echo "systemd-analyze security --offline of velmo-realtime-av.service:"
systemd-analyze security --offline=true "$work/deb$deb_units/velmo-realtime-av.service" 2>&1 |
  grep 'Overall exposure' | sed 's/^/  /' || true

rpm_contents() {
  local listed required scripts
  [[ "$(rpm -qp --queryformat '%{VERSION}-%{RELEASE}' "$rpm_file")" == "$version" ]] || return 1
  listed=$(rpm -qlp "$rpm_file")
  for path in /usr/sbin/velmo-realtime-av /usr/sbin/velmo-realtime-avctl /usr/bin/ftp-upload-scan \
    /usr/share/bash-completion/completions/velmo-realtime-avctl /usr/share/man/man8/velmo-realtime-avctl.8.gz \
    /usr/lib/systemd/system/velmo-realtime-av.service /usr/lib/systemd/system/velmo-realtime-av-fchange-installer.service \
    /usr/lib/tmpfiles.d/velmo-realtime-av.conf /etc/logrotate.d/velmo-realtime-av \
    /usr/share/man/man8/velmo-realtime-av.8.gz /usr/share/man/man8/ftp-upload-scan.8.gz \
    /usr/share/doc/velmo-realtime-av/config.yaml.example /usr/share/doc/velmo-realtime-av/README; do
    grep -qxF "$path" <<<"$listed" || { echo "not listed: $path"; return 1; }
  done
  if grep -q dev-resident-scanner <<<"$listed"; then echo "the development resident scanner is packaged"; return 1; fi
  [[ "$(rpm -qpc "$rpm_file")" == /etc/logrotate.d/velmo-realtime-av ]] || { echo "configuration files: $(rpm -qpc "$rpm_file")"; return 1; }
  required=$(rpm -qp --requires "$rpm_file")
  for requirement in 'libcurl.so.4()(64bit)' 'libc.so.6()(64bit)' 'libsystemd.so.0()(64bit)' systemd; do
    grep -qxF "$requirement" <<<"$required" || { echo "not required: $requirement"; return 1; }
  done
  scripts=$(rpm -qp --scripts "$rpm_file")
  for command in 'systemd-tmpfiles --create velmo-realtime-av.conf' 'systemctl --no-reload preset velmo-realtime-av.service' \
    'systemctl start velmo-realtime-av.service' 'systemctl --no-reload disable --now velmo-realtime-av.service' \
    'systemctl try-restart velmo-realtime-av.service'; do
    grep -qF "$command" <<<"$scripts" || { echo "no scriptlet runs: $command"; return 1; }
  done
}
check ".rpm: version, files, requirements, scriptlets, configuration" rpm_contents

# at_most_2_34 VERSION: a glibc symbol version that RHEL 9's glibc 2.34 has.
at_most_2_34() { [[ "$(printf '%s\n' "$1" 2.34 | sort -V | tail -1)" == 2.34 ]]; }

# What an RPM host must provide: glibc's libraries up to version 2.34,
# libsystemd, libcurl (loaded at run time, required by name), and what the
# scriptlets run (a shell, systemd), rpm's own features and the package's own
# configuration file, which it provides itself.
rpm_requirements() {
  local requirement glibc
  while read -r requirement; do
    [[ "$requirement" != "config(velmo-realtime-av) = $version" ]] || continue
    case "$requirement" in
      'libc.so.6()(64bit)' | 'libm.so.6()(64bit)' | 'ld-linux-x86-64.so.2()(64bit)' | 'rtld(GNU_HASH)' | \
        'libsystemd.so.0()(64bit)' | 'libsystemd.so.0(LIBSYSTEMD_'*')(64bit)' | 'libcurl.so.4()(64bit)' | \
        systemd | /bin/sh | 'rpmlib('*')'*) ;;
      'libc.so.6(GLIBC_'*')(64bit)' | 'libm.so.6(GLIBC_'*')(64bit)' | 'ld-linux-x86-64.so.2(GLIBC_'*')(64bit)')
        glibc=${requirement#*(GLIBC_}
        glibc=${glibc%%)*}
        at_most_2_34 "$glibc" || { echo "newer than glibc 2.34: $requirement"; return 1; } ;;
      *) echo "not a requirement an RPM host meets: $requirement"; return 1 ;;
    esac
  done < <(rpm -qp --requires "$rpm_file")
}
check ".rpm: requires only glibc up to 2.34, libsystemd, libcurl and the scriptlets' own" rpm_requirements

# In the .rpm's binaries (objdump -T, -p): no glibc symbol newer than 2.34, no
# libstdc++ symbol at all, and no library but glibc's and libsystemd, none of
# the Debian sonames (libfmt.so.9, libre2.so.9, libstdc++.so.6...).
rpm_binaries_portable() {
  local binary symbols needed version library
  for binary in usr/sbin/velmo-realtime-av usr/sbin/velmo-realtime-avctl usr/bin/ftp-upload-scan; do
    symbols=$(objdump -T "$work/rpm/$binary")
    needed=$(objdump -p "$work/rpm/$binary" | awk '$1 == "NEEDED" { print $2 }')
    if grep -qE '(GLIBCXX|CXXABI)_' <<<"$symbols"; then
      echo "$binary needs libstdc++: $(grep -oE '(GLIBCXX|CXXABI)_[0-9.]+' <<<"$symbols" | sort -Vu | tr '\n' ' ')"
      return 1
    fi
    for version in $(grep -oE '\(GLIBC_[^)]+\)' <<<"$symbols" | tr -d '()' | sort -Vu); do
      at_most_2_34 "${version#GLIBC_}" || { echo "$binary needs $version"; return 1; }
    done
    for library in $needed; do
      case "$library" in
        libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libsystemd.so.0) ;;
        *) echo "$binary needs $library"; return 1 ;;
      esac
    done
  done
}
check ".rpm: its binaries need no glibc above 2.34, no libstdc++ and no Debian library" rpm_binaries_portable

# hardened BINARY: PIE, relocations resolved at start and read-only, stack
# canaries and fortified libc calls imported, no debug information left.
hardened() {
  local binary=$1 header dynamic segments symbols sections
  # Read whole first: grep -q stops reading early, and pipefail would count
  # the writer's broken pipe as a failure.
  header=$(readelf -h "$binary")
  dynamic=$(readelf -d "$binary")
  segments=$(readelf -lW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  sections=$(readelf -SW "$binary")
  grep -q 'Type: *DYN' <<<"$header" || { echo "$binary: not position-independent"; return 1; }
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || { echo "$binary: no PIE flag"; return 1; }
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || { echo "$binary: no BIND_NOW"; return 1; }
  grep -q GNU_RELRO <<<"$segments" || { echo "$binary: no RELRO"; return 1; }
  grep -q ' __stack_chk_fail@' <<<"$symbols" || { echo "$binary: no __stack_chk_fail"; return 1; }
  grep -qE ' __[a-z_]+_chk@' <<<"$symbols" || { echo "$binary: no fortified call"; return 1; }
  if grep -q '\.debug_info' <<<"$sections"; then echo "$binary: debug information not stripped"; return 1; fi
  return 0
}
for root in deb rpm; do
  for binary in usr/sbin/velmo-realtime-av usr/sbin/velmo-realtime-avctl usr/bin/ftp-upload-scan; do
    check ".$root: $binary hardened and stripped" hardened "$work/$root/$binary"
  done
done

# The .deb's debug files in the .ddeb, the .rpm's in the debuginfo tree, by
# build id; each with the debug information, compressed, mode 0644.
debug_apart() {
  local root binary id debug_file sections
  mkdir -p "$work/debug-deb" "$work/debug-rpm"
  dpkg-deb -x "$ddeb" "$work/debug-deb"
  tar -xzf "$debuginfo" -C "$work/debug-rpm"
  for root in deb rpm; do
    for binary in usr/sbin/velmo-realtime-av usr/sbin/velmo-realtime-avctl usr/bin/ftp-upload-scan; do
      id=$(readelf -n "$work/$root/$binary" | sed -n 's/.*Build ID: //p')
      debug_file=$work/debug-$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
      [[ -f "$debug_file" ]] || { echo "$root/$binary: no debug file for build id $id"; return 1; }
      [[ "$(stat -c %a "$debug_file")" == 644 ]] || { echo "$debug_file: mode $(stat -c %a "$debug_file")"; return 1; }
      sections=$(readelf -SW "$debug_file" 2>/dev/null)
      grep -qE '\.debug_info +PROGBITS +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +[A-Z]*C' <<<"$sections" ||
        { echo "$debug_file: no compressed .debug_info"; return 1; }
    done
  done
}
check "debug information of the .deb's binaries in the .ddeb, of the .rpm's beside it; compressed, not executable" debug_apart

manual_pages() {
  local page first_line
  for page in velmo-realtime-av velmo-realtime-avctl ftp-upload-scan; do
    first_line=$(zcat "$work/deb/usr/share/man/man8/$page.8.gz" | sed -n 1p)
    [[ "$first_line" =~ ^\.TH\ [A-Z-]+\ 8\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"velmo-realtime-av\ $version\" ]] ||
      { echo "$page(8) begins: $first_line"; return 1; }
  done
}
check "manual pages: dated, version $version" manual_pages
check "logrotate rule parses" logrotate --debug --state "$work/logrotate.state" "$work/deb/etc/logrotate.d/velmo-realtime-av"

########################################################################
# A real installation into a throwaway root: an empty dpkg database, the
# maintainer scripts run from this system with DPKG_ROOT naming the root
# (as debhelper's scripts support), so nothing is started.

root=$work/dpkg-root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
in_root_dpkg() {
  # --force-depends: the root's empty database knows none of the libraries.
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
mode_of() { stat -c %a "$root$1"; }
installed() {
  in_root_dpkg -i "$deb" || return 1
  [[ "$(dpkg-query --root="$root" -W -f='${Status} ${Version}' velmo-realtime-av)" == "install ok installed $version" ]] || return 1
  for path in /usr/sbin/velmo-realtime-av "$deb_units/velmo-realtime-av.service" /etc/logrotate.d/velmo-realtime-av; do
    [[ -e "$root$path" ]] || { echo "missing: $path"; return 1; }
  done
  [[ "$(mode_of /var/lib/velmo-realtime-av)" == 700 && "$(mode_of /var/log/velmo-realtime-av)" == 700 &&
     -d "$root/var/velmora/realtime-av" ]] || { echo "tmpfiles rule not applied"; return 1; }
  [[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/velmo-realtime-av.service")" == \
     "$deb_units/velmo-realtime-av.service" ]] || { echo "service not enabled"; return 1; }
  if [[ -e "$root/var/velmora/quarvel" ]]; then echo "the resident scanner's directories were created"; return 1; fi
}
check "dpkg --root: installs, applies the tmpfiles rule, enables the service" installed

upgraded_keeps_state() {
  echo keep >"$root/var/lib/velmo-realtime-av/cleanup.stats"
  echo '# the operator edited this' >>"$root/etc/logrotate.d/velmo-realtime-av"
  in_root_dpkg -i "$deb" || return 1
  [[ -f "$root/var/lib/velmo-realtime-av/cleanup.stats" ]] || { echo "state lost"; return 1; }
  grep -q 'the operator edited this' "$root/etc/logrotate.d/velmo-realtime-av" || { echo "conffile replaced"; return 1; }
  [[ -L "$root/etc/systemd/system/multi-user.target.wants/velmo-realtime-av.service" ]] || { echo "no longer enabled"; return 1; }
}
check "dpkg --root: reinstalling keeps state, an edited conffile and the enablement" upgraded_keeps_state

removed_then_purged() {
  in_root_dpkg -r velmo-realtime-av || return 1
  [[ ! -e "$root/usr/sbin/velmo-realtime-av" && -e "$root/etc/logrotate.d/velmo-realtime-av" ]] ||
    { echo "remove: wrong files left"; return 1; }
  [[ -f "$root/var/lib/velmo-realtime-av/cleanup.stats" ]] || { echo "remove: state deleted"; return 1; }
  in_root_dpkg -P velmo-realtime-av || return 1
  local left
  # /var/velmora is the security suite's; the tmpfiles rule made it only
  # because this root lacked it.
  left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o \( -name '*velmo*' ! -path "$root/var/velmora" -print \))
  rmdir "$root/var/velmora" || { echo "purge left files in /var/velmora"; return 1; }
  [[ -z "$left" ]] || { echo "purge left: $left"; return 1; }
}
check "dpkg --root: removal keeps state and conffile; purge leaves nothing" removed_then_purged

########################################################################
# The service under a real service manager, booted as PID 1 of private
# mount, PID, network, UTS and IPC namespaces over an overlay of this
# system's root: whatever happens there stays in a tmpfs. Only /run, /proc,
# /sys and /dev are its own, so the checkout (wherever it is, /tmp too) and
# its packages show through. Its /dev is a tmpfs with the device nodes a
# system needs made anew (not the host's /dev, where the booted journal would
# leave its /dev/log behind); the daemon's fanotify and inotify need none.

boot_reason=""
cgroup2_mount=$(findmnt -n -t cgroup2 -o TARGET 2>/dev/null | head -1 || true)
if [[ -z "$cgroup2_mount" ]]; then
  boot_reason="no cgroup2 hierarchy"
elif [[ ! -x /lib/systemd/systemd ]]; then
  boot_reason="no systemd"
elif [[ ! -x "$resident_scanner" ]]; then
  boot_reason="no $resident_scanner"
fi

# in_boot COMMAND...: runs a command inside the booted system.
in_boot() { nsenter -t "$booted_pid" -a -r -w "$@"; }

boot() {
  local boot_dir=$work/boot
  mkdir -p "$boot_dir/root" "$boot_dir/layers"
  cgroup=$cgroup2_mount/velmo-package-check-$$
  mkdir "$cgroup"
  # The launcher moves itself into a cgroup of its own, which the booted
  # manager sees as its root.
  setsid bash -c '
    echo $$ >"$1/cgroup.procs"
    exec unshare --mount --pid --fork --net --uts --ipc --cgroup --propagation private bash -c "
      set -e
      mount -t tmpfs tmpfs $2/layers
      mkdir $2/layers/upper $2/layers/work
      mount -t overlay overlay -o lowerdir=/,upperdir=$2/layers/upper,workdir=$2/layers/work $2/root
      cd $2/root
      mount -t proc proc proc
      mount -t tmpfs -o mode=0755,nosuid tmpfs dev
      mknod -m 0666 dev/null c 1 3
      mknod -m 0666 dev/zero c 1 5
      mknod -m 0666 dev/full c 1 7
      mknod -m 0666 dev/random c 1 8
      mknod -m 0666 dev/urandom c 1 9
      mknod -m 0666 dev/tty c 5 0
      mkdir dev/pts dev/shm
      mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts dev/pts
      ln -s pts/ptmx dev/ptmx
      mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs dev/shm
      ln -s /proc/self/fd dev/fd
      ln -s /proc/self/fd/0 dev/stdin
      ln -s /proc/self/fd/1 dev/stdout
      ln -s /proc/self/fd/2 dev/stderr
      mount -t sysfs -o ro sysfs sys
      mount -t cgroup2 cgroup2 sys/fs/cgroup
      mount -t tmpfs tmpfs run
      # The sites on a file system of their own, as on a host: an overlay,
      # as the root of the copy is, gives fanotify no directory handles.
      mount -t tmpfs tmpfs home
      # The policy of container images that no service starts when installed
      # (exit 101) is not the policy of a host: gone from the copy.
      rm -f usr/sbin/policy-rc.d
      mkdir -p etc/systemd/system
      # Nor a tmpfs over /tmp from the manager, nor /tmp emptied at its start.
      ln -sf /dev/null etc/systemd/system/tmp.mount
      mkdir -p etc/tmpfiles.d
      ln -sf /dev/null etc/tmpfiles.d/tmp.conf
      printf \"[Unit]\nDescription=package check\nRequires=basic.target\nAfter=basic.target\n\" \
        >etc/systemd/system/velmo-package-check.target
      # The copy becomes the root of the namespace itself (not a chroot in it),
      # as on a host: a process that enters the namespace lands in the copy.
      mkdir -p tmp/old-root
      pivot_root . tmp/old-root
      umount -l /tmp/old-root
      exec /usr/bin/env container=velmo-package-check /lib/systemd/systemd --system --unit=velmo-package-check.target
    "' boot "$cgroup" "$boot_dir" </dev/null >"$work/boot.log" 2>&1 &
  local launcher=$!
  for _ in $(seq 100); do
    booted_pid=$(pgrep -P "$launcher" -x systemd || pgrep -P "$(pgrep -P "$launcher" | head -1)" -x systemd || true)
    [[ -n "$booted_pid" ]] && break
    sleep 0.1
  done
  [[ -n "$booted_pid" ]] || { cat "$work/boot.log"; return 1; }
  local state=""
  for _ in $(seq 600); do
    # Until the manager listens, systemctl cannot connect.
    state=$(in_boot systemctl is-system-running 2>&1 || true)
    [[ "$state" == *"connect"* ]] || break
    sleep 0.1
  done
  state=$(timeout 60 nsenter -t "$booted_pid" -a -r -w systemctl is-system-running --wait 2>&1 || true)
  [[ "$state" == running || "$state" == degraded ]] || { echo "system state: $state"; cat "$work/boot.log"; return 1; }
}

# wait_for TEXT COMMAND...: waits up to 30 s for TEXT in the output of COMMAND.
wait_for() {
  local text=$1
  shift
  local output
  for _ in $(seq 300); do
    output=$("$@" 2>/dev/null || true)
    grep -qF -- "$text" <<<"$output" && return 0
    sleep 0.1
  done
  echo "gave up waiting for '$text' in: $*"
  return 1
}
daemon_log() { in_boot journalctl -q -o cat -u velmo-realtime-av --no-pager; }
# How often the daemon's log has had LINE, whole.
log_count() { daemon_log | grep -cxF -- "$1" || true; }
# wait_for_another LINE COUNT: waits up to 30 s until the log has LINE more
# than COUNT times.
wait_for_another() {
  for _ in $(seq 300); do
    (($(log_count "$1") > $2)) && return 0
    sleep 0.1
  done
  echo "gave up waiting for another '$1'"
  return 1
}

service_runs() {
  local lists=/etc/sysconfig/velmora/malware-filters-admin-conf/processed
  in_boot sh -c "
    set -e
    mkdir -p /var/velmora/quarvel/resident/in/notify-jobs /home/alice/public_html /etc/sysconfig/velmora
    printf 'MALWARE_SCANNING:\n  enable_scan_inotify: true\n' >/etc/sysconfig/velmora/velmora-merged.config
    chown -R 1001:1001 /home/alice
    mkdir -p /run/velmo-check
    systemd-run -q --unit=velmo-check-resident -p StandardOutput=file:/run/velmo-check/resident.out \
      -p StandardError=file:/run/velmo-check/resident.err $resident_scanner
  " || return 1
  wait_for "listening on" in_boot cat /run/velmo-check/resident.err || return 1
  # A first install: the security suite's agent has not yet written the
  # path lists. The install returns, and the service runs and says what it
  # waits for. The copy shows this system's files as they are, the package
  # among them.
  timeout 120 nsenter -t "$booted_pid" -a -r -w env DEBIAN_FRONTEND=noninteractive dpkg -i "$PWD/$deb" ||
    { echo "the install did not return within 120 s"; return 1; }
  [[ "$(in_boot systemctl is-enabled velmo-realtime-av.service)" == enabled ]] || { echo "not enabled"; return 1; }
  [[ "$(in_boot systemctl is-active velmo-realtime-av.service)" == active ]] || { echo "not active"; return 1; }
  wait_for "Status: \"waiting for the scanner path lists: " in_boot systemctl status --no-pager velmo-realtime-av.service ||
    return 1
  local written=$SECONDS
  in_boot sh -c "
    set -e
    mkdir -p $lists/watched $lists/ignored
    : >$lists/basedirs-list.txt; : >$lists/watched/av-admin.txt; : >$lists/ignored/av-internal.txt; : >$lists/ignored/av-admin.txt
    echo '/home/*/public_html/' >$lists/watched/av-internal.txt
  " || return 1
  wait_for "started realtime scanner with inotify" daemon_log || { daemon_log; return 1; }
  echo "the daemon started $((SECONDS - written)) s after the path lists were written"
  ((SECONDS - written <= 5)) || { echo "it waited for a retry, not for the lists"; return 1; }
  # The unit's system call filter lets the daemon's io_uring through, where the kernel offers it.
  local way="by io_uring"
  [[ "$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null || echo 0)" == 0 ]] || way="by plain system calls"
  wait_for "inotify: inspecting written files $way" daemon_log || { daemon_log; return 1; }
  [[ "$(in_boot cat /run/velmo-realtime-av.pid)" == "$(in_boot systemctl show -p MainPID --value velmo-realtime-av.service)" ]] ||
    { echo "no PID file"; return 1; }
  in_boot setpriv --reuid=1001 --regid=1001 --clear-groups sh -c 'echo "<?php echo 1; ?>" >/home/alice/public_html/by-inotify.php'
  wait_for /home/alice/public_html/by-inotify.php in_boot cat /run/velmo-check/resident.out || { daemon_log; return 1; }

  # The optimised back-ends on: fanotify, with the host's mounts marked from
  # the sandbox's own mount namespace.
  in_boot sh -c "printf 'MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: true\n' \
    >/etc/sysconfig/velmora/velmora-merged.config" || return 1
  in_boot systemctl reload velmo-realtime-av.service || return 1
  wait_for "realtime scanner with fanotify" daemon_log || { daemon_log; return 1; }
  in_boot setpriv --reuid=1001 --regid=1001 --clear-groups sh -c 'echo "<?php echo 2; ?>" >/home/alice/public_html/by-fanotify.php'
  wait_for /home/alice/public_html/by-fanotify.php in_boot cat /run/velmo-check/resident.out || { daemon_log; return 1; }
  # An upload lands by a rename: the second group, which reports moves through
  # file handles, works under the unit's capabilities and system call filter.
  # The pause lets the daemon take the written name's own event first, which
  # names the file as it is when taken: only the move reports the new name.
  in_boot setpriv --reuid=1001 --regid=1001 --clear-groups sh -c \
    'echo "<?php echo 3; ?>" >/home/alice/upload.tmp && sleep 1 && mv /home/alice/upload.tmp /home/alice/public_html/moved-in.php'
  wait_for /home/alice/public_html/moved-in.php in_boot cat /run/velmo-check/resident.out || { daemon_log; return 1; }
  if daemon_log | grep -iE 'not permitted|permission denied|read-only file system|falling back|are not seen'; then
    echo "the sandbox refused the daemon something"
    return 1
  fi
}

# What the unit's sandbox looks like from inside the daemon's mount namespace:
# the kernel's tunables read-only but the watch and event queue limits the
# daemon raises, the sites read-only.
sandbox_as_declared() {
  local daemon limit=/proc/sys/fs/inotify/max_user_watches queue=/proc/sys/fs/inotify/max_queued_events
  daemon=$(in_boot systemctl show -p MainPID --value velmo-realtime-av.service)
  [[ "$daemon" != 0 ]] || { echo "the service does not run"; return 1; }
  in_sandbox() { nsenter -t "$booted_pid" -p -r sh -c "nsenter -t $daemon -m -- $1"; }
  in_sandbox "sh -c 'cat $limit >$limit'" || { echo "the watch limit cannot be written"; return 1; }
  in_sandbox "sh -c 'cat $queue >$queue'" || { echo "the event queue limit cannot be written"; return 1; }
  queue=/proc/sys/fs/fanotify/max_queued_events
  in_sandbox "sh -c 'cat $queue >$queue'" || { echo "fanotify's event queue limit cannot be written"; return 1; }
  local refused
  refused=$(in_sandbox "sh -c 'cat /proc/sys/kernel/pid_max >/proc/sys/kernel/pid_max'" 2>&1 || true)
  grep -q 'Read-only file system' <<<"$refused" || { echo "/proc/sys is not read-only: $refused"; return 1; }
  refused=$(in_sandbox "touch /home/alice/public_html/by-the-daemon" 2>&1 || true)
  grep -q 'Read-only file system' <<<"$refused" || { echo "/home is not read-only: $refused"; return 1; }
}

# The operator's way to trace (velmo-realtime-av(8)): a drop-in that adds
# -trace; the file is private and the packaged rule rotates it while the
# daemon writes, with the next lines at the start of the emptied file.
trace_rotated() {
  local trace=/var/log/velmo-realtime-av/trace.log
  in_boot sh -c "
    set -e
    mkdir -p /etc/systemd/system/velmo-realtime-av.service.d
    printf '[Service]\nExecStart=\nExecStart=/usr/sbin/velmo-realtime-av -trace $trace\n' \
      >/etc/systemd/system/velmo-realtime-av.service.d/trace.conf
    systemctl daemon-reload
    systemctl restart velmo-realtime-av.service
  " || return 1
  wait_for "started realtime scanner with fanotify" in_boot cat "$trace" || return 1
  [[ "$(in_boot stat -c %a "$trace")" == 600 ]] || { echo "trace mode $(in_boot stat -c %a "$trace")"; return 1; }
  in_boot logrotate -f /etc/logrotate.d/velmo-realtime-av || return 1
  [[ "$(in_boot stat -c %a "$trace.1")" == 600 ]] || { echo "no private rotated trace"; return 1; }
  in_boot grep -q "started realtime scanner with fanotify" "$trace.1" || { echo "the rotated trace lacks the start"; return 1; }
  in_boot setpriv --reuid=1001 --regid=1001 --clear-groups sh -c 'echo "<?php echo 3; ?>" >/home/alice/public_html/traced.php'
  wait_for /home/alice/public_html/traced.php in_boot cat "$trace" || return 1
  [[ "$(in_boot sh -c "tr -d '\\000' <$trace | wc -c")" == "$(in_boot stat -c %s "$trace")" ]] ||
    { echo "the emptied trace got a hole"; return 1; }
  local starts
  starts=$(log_count "started realtime scanner with fanotify")
  in_boot sh -c "rm /etc/systemd/system/velmo-realtime-av.service.d/trace.conf && systemctl daemon-reload &&
    systemctl restart velmo-realtime-av.service" || return 1
  wait_for_another "started realtime scanner with fanotify" "$starts"
}

# An operator's restarts (the way to apply config.yaml and new path lists)
# never hit the start limit, which counts every start: only a crash loop does.
restarts_allowed() {
  for _ in $(seq 10); do
    in_boot systemctl restart velmo-realtime-av.service ||
      { in_boot systemctl status --no-pager velmo-realtime-av.service; return 1; }
  done
  [[ "$(in_boot systemctl is-active velmo-realtime-av.service)" == active ]] || { echo "not active after restarts"; return 1; }
}

# What the operator sees of a broken agent configuration: scanning off with
# its cause in systemctl status, velmo-realtime-avctl status exits 1, and
# check-config names the file and the line.
broken_agent_config_shown() {
  local config=/etc/sysconfig/velmora/velmora-merged.config output code=0
  [[ "$(in_boot velmo-realtime-avctl status >/dev/null; echo $?)" == 0 ]] ||
    { in_boot velmo-realtime-avctl status; echo "not protecting before the configuration broke"; return 1; }
  in_boot sh -c "cp $config $config.good && printf 'MALWARE_SCANNING:\n  enable_scan_inotify: [\n' >$config" || return 1
  in_boot systemctl restart velmo-realtime-av.service || return 1
  wait_for "scanning off: the agent configuration could not be read: " \
    in_boot systemctl status --no-pager velmo-realtime-av.service || return 1
  in_boot velmo-realtime-avctl status >/dev/null || code=$?
  ((code == 1)) || { echo "velmo-realtime-avctl status exited $code"; return 1; }
  output=$(in_boot velmo-realtime-avctl check-config) && { echo "check-config passed: $output"; return 1; }
  grep -qF "$config: yaml: line " <<<"$output" || { echo "check-config said: $output"; return 1; }
  in_boot sh -c "mv $config.good $config && systemctl restart velmo-realtime-av.service" || return 1
}

# The unit files the service manager loaded are the package's, as dpkg knows
# them: the .deb put them where this Debian keeps units.
units_owned() {
  local unit fragment
  for unit in velmo-realtime-av.service velmo-realtime-av-fchange-installer.service; do
    fragment=$(in_boot systemctl show -p FragmentPath --value "$unit")
    [[ "$fragment" == "$deb_units/$unit" ]] || { echo "$unit loaded from '$fragment'"; return 1; }
    [[ "$(in_boot dpkg -S "$fragment")" == "velmo-realtime-av: $fragment" ]] ||
      { echo "dpkg -S $fragment: $(in_boot dpkg -S "$fragment" 2>&1)"; return 1; }
  done
}

# Under the file change installer's unit, its ExecStart replaced by a drop-in
# with dpkg, a package installs with a set-user-ID file and a file that its
# script gives to a user it adds, and whose script starts a service of its
# own; and the
# process runs without no_new_privs, which the RPM family's SELinux domain
# changes (rpm's scriptlets) need. dpkg stands in for yum, which this system
# lacks.
installer_sandbox_installs() {
  local probe=$work/probe installer=velmo-realtime-av-fchange-installer.service
  mkdir -p "$probe/DEBIAN" "$probe/usr/lib/velmo-probe" "$probe/$deb_units"
  printf 'Package: velmo-probe\nVersion: 1\nArchitecture: all\nMaintainer: package check <check@localhost>\nDescription: probe\n' \
    >"$probe/DEBIAN/control"
  printf '#!/bin/sh\nset -e\nuseradd --system --no-create-home --shell /usr/sbin/nologin velmo-probe\nchown velmo-probe: /usr/lib/velmo-probe/data\ngrep NoNewPrivs /proc/self/status >/run/velmo-probe.status\nsystemctl start velmo-probe.service\n' \
    >"$probe/DEBIAN/postinst"
  chmod 0755 "$probe/DEBIAN/postinst"
  install -m 4755 /bin/true "$probe/usr/lib/velmo-probe/tool"
  : >"$probe/usr/lib/velmo-probe/data"
  printf '[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n' >"$probe/$deb_units/velmo-probe.service"
  dpkg-deb --root-owner-group --build "$probe" "$work/velmo-probe.deb" >/dev/null || return 1
  # /run, not /tmp: the unit's /tmp is its own.
  in_boot sh -c "
    set -e
    cp $work/velmo-probe.deb /run/velmo-check/
    mkdir -p /etc/systemd/system/$installer.d
    printf '[Service]\nExecStart=\nExecStart=/usr/bin/dpkg -i /run/velmo-check/velmo-probe.deb\n' >/etc/systemd/system/$installer.d/probe.conf
    systemctl daemon-reload
  " || return 1
  in_boot systemctl start "$installer" ||
    { in_boot journalctl -q -o cat -u "$installer" --no-pager; return 1; }
  local mode owner nnp active
  mode=$(in_boot stat -c %a /usr/lib/velmo-probe/tool)
  owner=$(in_boot stat -c %U /usr/lib/velmo-probe/data)
  nnp=$(in_boot cat /run/velmo-probe.status)
  active=$(in_boot systemctl is-active velmo-probe.service || true)
  in_boot sh -c "dpkg -P velmo-probe && userdel velmo-probe && rm -r /etc/systemd/system/$installer.d && systemctl daemon-reload" ||
    return 1
  [[ "$mode" == 4755 && "$owner" == velmo-probe ]] || { echo "the package's files: set-user-ID tool mode $mode, data owner $owner"; return 1; }
  [[ "$nnp" =~ ^NoNewPrivs:[[:space:]]+0$ ]] || { echo "$nnp"; return 1; }
  [[ "$active" == active ]] || { echo "the package's service: $active"; return 1; }
}

# installer_rating_at_most BOUND: systemd-analyze security's exposure of the
# installer's unit as loaded (installer_rating) is at most BOUND.
installer_rating() {
  in_boot systemd-analyze security velmo-realtime-av-fchange-installer.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
installer_rating_at_most() {
  local rating
  rating=$(installer_rating)
  [[ -n "$rating" ]] || { echo "no rating"; return 1; }
  awk -v rating="$rating" -v bound="$1" 'BEGIN { exit !(rating <= bound) }'
}

# The booted system's /dev: a tmpfs of its own, with the nodes made for it
# and its journal's /dev/log in it.
own_dev() {
  [[ "$(in_boot findmnt -n -o FSTYPE /dev)" == tmpfs ]] || { echo "/dev: $(in_boot findmnt -n -o FSTYPE,SOURCE /dev)"; return 1; }
  in_boot sh -c 'test -c /dev/null && test -c /dev/urandom && test -c /dev/pts/ptmx && test -L /dev/log' ||
    { echo "/dev has: $(in_boot ls -A /dev | tr '\n' ' ')"; return 1; }
}

service_purged() {
  local exits
  exits=$(log_count exited)
  in_boot env DEBIAN_FRONTEND=noninteractive dpkg -P velmo-realtime-av >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; return 1; }
  wait_for_another exited "$exits" || { echo "the daemon did not exit cleanly"; return 1; }
  [[ "$(in_boot systemctl is-active velmo-realtime-av.service)" != active ]] || { echo "still active"; return 1; }
  in_boot test ! -e "$deb_units/velmo-realtime-av.service" -a ! -e /usr/lib/systemd/system/velmo-realtime-av.service \
    -a ! -e /var/lib/velmo-realtime-av || { echo "purge left files"; return 1; }
}

# Nothing the package shipped is left where another package's files are
# (such as /usr/lib/systemd/system-preset, the same directory as systemd's
# /lib/systemd/system-preset on a merged /usr).
purge_quiet() {
  [[ -f "$work/purge.out" ]] || { echo "no purge"; return 1; }
  if grep -i 'warning' "$work/purge.out"; then return 1; fi
  return 0
}

# The host's /dev, before the boot and after it: the booted system left no
# entry there.
host_dev_unchanged() {
  local added
  added=$(comm -13 "$work/host-dev.before" <(ls -A /dev | sort))
  [[ -z "$added" ]] || { echo "new in the host's /dev: $added"; return 1; }
}

ls -A /dev | sort >"$work/host-dev.before"
if [[ -z "$boot_reason" ]] && boot; then
  check "booted service manager: its /dev is a tmpfs of its own, with the nodes made for it and its journal's /dev/log" own_dev
  check "booted service manager: the .deb installs before the path lists exist, and the service runs and starts watching as soon as they are written; files, and on fanotify a file moved in, reach the resident scanner under the sandbox" service_runs
  check "booted service manager: dpkg -S owns the unit files systemctl loaded (FragmentPath), in $deb_units" units_owned
  check "booted service manager: the daemon's mount namespace is the sandbox the unit declares" sandbox_as_declared
  check "booted service manager: a trace file is private, and rotated by the packaged rule while the daemon writes" trace_rotated
  check "booted service manager: ten restarts in a row leave the service running" restarts_allowed
  check "booted service manager: a broken agent configuration shows in systemctl status and velmo-realtime-avctl status (exit 1); check-config names its file and line" broken_agent_config_shown
  check "booted service manager: under the file change installer's sandbox a package installs (set-user-ID file, new user, a service started), without no_new_privs" installer_sandbox_installs
  # The bound: every protection installing a package allows is on, and
  # what it rates is the rest, which a package manager needs (root, the
  # whole file system, the network, changing owners and users). Any
  # protection given up raises the rating above it.
  installer_bound=3.5
  check "booted service manager: systemd-analyze security rates the file change installer's unit $(installer_rating) (before: 9.6), at most $installer_bound" \
    installer_rating_at_most "$installer_bound"
  check "booted service manager: purge stops the service and removes it" service_purged
  check "booted service manager: purge warns of nothing (no directory of another package's left behind)" purge_quiet
  shut_down
  check "the host's /dev has no new entry after the boot" host_dev_unchanged
else
  echo "skipped: the service under a booted service manager (${boot_reason:-it did not boot})"
fi

echo "packages: $passed passed, $failed failed"
((failed == 0))
