#!/usr/bin/env bash
# Builds the packages: installs what it needs (scripts/setup.sh --package),
# makes a Release build without the tests in build-package/, and writes into
# build/packages/
#   velmo-realtime-av_<version>_<arch>.deb
#   velmo-realtime-av-dbgsym_<version>_<arch>.ddeb            its debug information
#   velmo-realtime-av-<version>-<release>.<arch>.rpm
#   velmo-realtime-av-debuginfo-<version>-<release>.<arch>.tar.gz
#                      the same debug files for the RPM family (both packages
#                      hold the same binaries: the build ids match), to unpack
#                      in /
#
#   scripts/package.sh           build the packages
#   scripts/package.sh --check   build them, then check them (scripts/check-packages.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --package

tree=build-package
out=build/packages
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -g: the debug information that the packages keep apart from the binaries.
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g "${launcher[@]}" >/dev/null
cmake --build "$tree" -j"$(nproc)"

rm -rf "$tree/cpack"
(cd "$tree" && cpack -B "$PWD/cpack") >"$tree/cpack.log" 2>&1 || {
  cat "$tree/cpack.log" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
cp "$tree"/cpack/*.deb "$tree"/cpack/*.ddeb "$tree"/cpack/*.rpm "$out/"
rpm_file=$(ls "$out"/*.rpm)
debuginfo=$(rpm -qp --queryformat '%{NAME}-debuginfo-%{VERSION}-%{RELEASE}.%{ARCH}' "$rpm_file")
# The -dbgsym package's own file tree, as it is.
(cd "$out" && ar p ./*.ddeb data.tar.gz >"$debuginfo.tar.gz")

echo "package: written to $out:"
ls -l "$out" | tail -n +2

if [[ "${1:-}" == "--check" ]]; then
  bash scripts/check-packages.sh "$out"
fi
