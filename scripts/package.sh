#!/usr/bin/env bash
# Builds the packages: installs what it needs (scripts/setup.sh --package),
# makes two Release builds without the tests, and writes into build/packages/
#   velmo-realtime-av_<version>_<arch>.deb                    from build-package/,
#                      with Debian's shared libraries; its units where the
#                      build host's Debian keeps them (/lib/systemd/system on
#                      Debian 12)
#   velmo-realtime-av-dbgsym_<version>_<arch>.ddeb            its debug information
#   velmo-realtime-av-<version>-<release>.<arch>.rpm          from build-package-rpm/,
#                      with the C++ libraries, libstdc++ and libgcc linked in
#                      (VELMO_STATIC_CXX_LIBS): it needs of the host only glibc
#                      2.34 or later (RHEL, AlmaLinux and Rocky Linux 9 and
#                      newer), libsystemd and libcurl; its units in
#                      /usr/lib/systemd/system
#   velmo-realtime-av-debuginfo-<version>-<release>.<arch>.tar.gz
#                      the .rpm's debug files, by build id as in the .ddeb, to
#                      unpack in /
#
#   scripts/package.sh           build the packages
#   scripts/package.sh --check   build them, then check them (scripts/check-packages.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --package

deb_tree=build-package
rpm_tree=build-package-rpm
out=build/packages
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -g: the debug information that the packages keep apart from the binaries.
common=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g "${launcher[@]}")
# The build host's own unit and preset directories (systemd.pc), so that
# dpkg owns the paths the service manager loads the units from.
deb_units=$(pkg-config --variable=systemdsystemunitdir systemd)
deb_presets=$(pkg-config --variable=systemdsystempresetdir systemd)
[[ -n "$deb_units" && -n "$deb_presets" ]] || { echo "package: systemd.pc names no unit directories" >&2; exit 1; }
cmake -S . -B "$deb_tree" "${common[@]}" -DVELMO_STATIC_CXX_LIBS=OFF \
  -DVELMO_SYSTEMD_UNIT_DIR="$deb_units" -DVELMO_PRESET_DIR="$deb_presets" >/dev/null
cmake -S . -B "$rpm_tree" "${common[@]}" -DVELMO_STATIC_CXX_LIBS=ON \
  -DVELMO_SYSTEMD_UNIT_DIR=lib/systemd/system -DVELMO_PRESET_DIR=lib/systemd/system-preset >/dev/null
# Side by side: either alone leaves cores idle while it links.
cmake --build "$rpm_tree" -j"$(nproc)" >"$rpm_tree/build.log" 2>&1 &
rpm_build=$!
cmake --build "$deb_tree" -j"$(nproc)" || { kill "$rpm_build"; wait "$rpm_build" || true; exit 1; }
wait "$rpm_build" || { cat "$rpm_tree/build.log" >&2; exit 1; }

# Each tree makes its own package (packaging.cmake chooses the generator).
for tree in "$deb_tree" "$rpm_tree"; do
  rm -rf "$tree/cpack"
  (cd "$tree" && cpack -B "$PWD/cpack") >"$tree/cpack.log" 2>&1 || {
    cat "$tree/cpack.log" >&2
    exit 1
  }
done

rm -rf "$out"
mkdir -p "$out"
cp "$deb_tree"/cpack/*.deb "$deb_tree"/cpack/*.ddeb "$rpm_tree"/cpack/*.rpm "$out/"

# compress_debug FILE...: the debug sections compressed, as Debian's own
# -dbgsym packages have them, and the files not executable.
compress_debug() {
  local file
  for file; do
    objcopy --compress-debug-sections "$file"
    chmod 0644 "$file"
  done
}

# CPack's -dbgsym package mended: its md5sums name CPack's staging paths
# rather than the installed ones, its debug files are executable and
# uncompressed, and it lacks the link to the package's documentation that
# Debian's -dbgsym packages have.
ddeb=$(ls "$out"/*.ddeb)
unpacked=$deb_tree/ddeb
rm -rf "$unpacked"
dpkg-deb -R "$ddeb" "$unpacked"
mapfile -t debug_files < <(find "$unpacked/usr/lib/debug" -type f -name '*.debug')
compress_debug "${debug_files[@]}"
package=$(dpkg-deb -f "$ddeb" Package)
mkdir -p "$unpacked/usr/share/doc"
ln -s "${package%-dbgsym}" "$unpacked/usr/share/doc/$package"
(cd "$unpacked" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$unpacked/DEBIAN/md5sums"
sed -i "s/^Installed-Size: .*/Installed-Size: $(du -sk --apparent-size --exclude=DEBIAN "$unpacked" | cut -f1)/" \
  "$unpacked/DEBIAN/control"
rm "$ddeb"
dpkg-deb --root-owner-group -Zxz --build "$unpacked" "$ddeb" >/dev/null

# The .rpm's debug files, taken from its build tree's binaries (which
# rpmbuild stripped on packaging, keeping their build ids).
rpm_file=$(ls "$out"/*.rpm)
debuginfo=$(rpm -qp --queryformat '%{NAME}-debuginfo-%{VERSION}-%{RELEASE}.%{ARCH}' "$rpm_file")
tree_root=$rpm_tree/debuginfo
rm -rf "$tree_root"
for program in velmo-realtime-av velmo-realtime-avctl ftp-upload-scan; do
  binary=$rpm_tree/src/cmd/$program/$program
  id=$(readelf -n "$binary" | sed -n 's/.*Build ID: //p')
  debug_file=$tree_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  mkdir -p "$(dirname "$debug_file")"
  objcopy --only-keep-debug "$binary" "$debug_file"
  compress_debug "$debug_file"
done
tar --owner=0 --group=0 --sort=name -czf "$out/$debuginfo.tar.gz" -C "$tree_root" .

echo "package: written to $out:"
ls -l "$out" | tail -n +2

if [[ "${1:-}" == "--check" ]]; then
  bash scripts/check-packages.sh "$out"
fi
