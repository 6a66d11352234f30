#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the copy runs need,
# then configures and builds Mirrorlark. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  libplist-dev libplist++-dev libblkid-dev libmount-dev libacl1-dev libcap-dev
  libsystemd-dev libsdbus-c++-dev libssl-dev libicu-dev libfmt-dev libcli11-dev
  libsecret-1-dev libbtrfsutil-dev libgtest-dev libgmock-dev libbenchmark-dev libsdbus-c++-bin
  util-linux fdisk mount e2fsprogs xfsprogs btrfs-progs squashfs-tools cryptsetup-bin
  attr acl cron dbus dbus-daemon procps rsync kmod passwd coreutils tzdata time
  pkexec polkitd gnome-keyring libnotify-bin
  curl openssl tar gzip zip unzip
  clang-format
  qt6-base-dev qt6-qpa-plugins libqt6svg6 xvfb xauth x11-utils
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_type="${MIRRORLARK_BUILD_TYPE:-RelWithDebInfo}"
build_dir="${MIRRORLARK_BUILD_DIR:-$here/build}"
jobs="${MIRRORLARK_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$build_dir" -j "$jobs"
