#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, only those that are missing.
# Usage: scripts/setup.sh [--bench|--fuzz|--package]
#   --bench adds the tools the benchmarks compare against
#   --fuzz adds clang and its sanitizer and libFuzzer runtime (scripts/fuzz.sh);
#   clang 19: older ones lack the C++23 library support the code needs
#   --package adds what builds and checks the .deb and the .rpm (scripts/package.sh)
set -euo pipefail

packages=(cmake g++ pkg-config libre2-dev libyaml-cpp-dev nlohmann-json3-dev
          libcurl4-openssl-dev libfmt-dev googletest libgmock-dev
          libbenchmark-dev libgcc-12-dev util-linux libsodium-dev libsystemd-dev
          liburing-dev)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(inotify-tools fatrace)
elif [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
elif [[ "${1:-}" == "--package" ]]; then
  # CPack's generators need dpkg-shlibdeps, file and rpmbuild; the checks
  # lintian, systemd-analyze, deb-systemd-helper, logrotate, cpio and pgrep.
  packages+=(dpkg-dev file rpm lintian systemd init-system-helpers logrotate cpio procps)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
