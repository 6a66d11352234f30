#!/usr/bin/env bash
# Mirrorlark's main job from the command line: makes a complete copy of a
# volume and then keeps it up to date, the way a scheduled copy does it — a
# settings package run unattended by mlautomatedcopycontroller through the
# application.
#
#   scripts/clone.sh                  a sample volume (a disk image holding
#                                     every kind of item) onto a target image
#   scripts/clone.sh SOURCE TARGET    the volume mounted at SOURCE onto the
#                                     volume mounted at TARGET, or onto the
#                                     disk image at TARGET
#   --yes                             takes the confirmation as given (scripts)
#
# Each job runs twice: "Erase, then Copy" makes the copy, then "Smart Update"
# brings it up to date (and finds nothing to copy when nothing changed). It
# needs root (loop devices and mounts); it installs and builds what it needs
# first (scripts/setup.sh). It exits with status 1 and the run's error when a
# copy fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
me="clone.sh"

yes=0
args=()
for a in "$@"; do
  case "$a" in
    --yes) yes=1 ;;
    -h|--help) sed -n '2,17s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) args+=("$a") ;;
  esac
done
if [ "${#args[@]}" -ne 0 ] && [ "${#args[@]}" -ne 2 ]; then
  echo "usage: $me [--yes] [SOURCE TARGET]" >&2
  exit 64
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "$me: copying volumes needs root (loop devices, mounts); running through sudo" >&2
  exec sudo "$0" "$@"
fi

if [ -z "${MIRRORLARK_CLONE_NO_SETUP:-}" ]; then
  echo "== setting up and building (scripts/setup.sh)"
  bash "$here/scripts/setup.sh" > >(sed 's/^/   /') 2>&1
fi

build="${MIRRORLARK_BUILD_DIR:-$here/build}"
bundle="$build/Mirrorlark.app"
tools="$bundle/Contents/Platform/bin"
job="$build/tools/clonejob/mlclonejob"
controller="$bundle/Contents/Helpers/mlautomatedcopycontroller"
export MIRRORLARK_BUNDLE="$bundle"
for f in "$job" "$controller" "$tools/hdiutil"; do
  [ -x "$f" ] || { echo "$me: $f is missing: the build did not finish" >&2; exit 1; }
done

# The copy runs talk over the session bus; a machine without a session (a
# server, a container, CI) gets a private one for the whole job.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "/run/user/$(id -u)/bus" ] && [ -z "${MIRRORLARK_CLONE_BUS:-}" ]; then
  export MIRRORLARK_CLONE_BUS=1
  # (The private bus daemon's note that it may not raise its descriptor limit
  # in a container is left out.)
  exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

work="${MIRRORLARK_CLONE_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/mirrorlark-clone}"
mkdir -p "$work"

# shellcheck source=lib/images.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/images.sh"
unlocked=0
cleanup() {
  local status=$?
  detach_all
  if [ "$unlocked" -eq 1 ]; then "$job" lock >/dev/null 2>&1 || true; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

device_of() { findmnt -n -o SOURCE --target "$1" | head -n1 || true; }
mount_of() { findmnt -n -o TARGET --source "$1" | head -n1 || true; }
used_bytes() {
  local n
  n="$(df --output=used -B1 "$1" 2>/dev/null | tail -n1 | tr -d ' ')"
  [[ "$n" =~ ^[0-9]+$ ]] && printf '%s\n' "$n" || echo 0
}

# The image's device is detached when it was attached before (an earlier job
# that was cut off), so that a new image can take its name.
detach_image() {
  local loop
  for loop in $(losetup -n -O NAME -j "$1" 2>/dev/null); do
    "$tools/hdiutil" detach "$loop" -force >/dev/null 2>&1 || true
  done
}

# Runs one settings package and reports on it: what the run is doing while it
# goes (the copy engine's progress against the size of the source), then the
# log's summary.
run_package() {
  local package="$1" label="$2" source_mount="$3" target_device="$4"
  echo "== $label"
  local total started=$SECONDS shown="" base=""
  total="$(used_bytes "$source_mount")"
  "$controller" "$package" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    local line where
    where="$(mount_of "$target_device")"
    if pgrep -x MLCopy >/dev/null 2>&1 && [ -n "$where" ]; then
      # What the target has gained since the copy engine started.
      [ -n "$base" ] || base="$(used_bytes "$where")"
      line="copying: $(( ($(used_bytes "$where") - base) / 1048576 )) MB of the source's $((total / 1048576)) MB written"
    elif [ -n "$base" ]; then
      line="finishing the run"
    else
      line="preparing the run (a scheduled copy starts after a 10-second notice)"
    fi
    if [ "$line" != "$shown" ]; then
      printf '   %4ss  %s\n' "$((SECONDS - started))" "$line"
      shown="$line"
    fi
  done
  local status=0
  wait "$pid" || status=$?
  local log
  log="$(ls -1t "$package/Logs/"*.mllog 2>/dev/null | head -n1 || true)"
  if [ -z "$log" ]; then
    echo "$me: the run left no log in $package (controller status $status)" >&2
    return 1
  fi
  local text
  text="$("$job" log "$log")"
  printf '%s\n' "$text" | grep -E 'Copied  |Copy complete|\| Error \|' | sed 's/^/   /' || true
  echo "   log: $log"
  if [ "$status" -ne 0 ] || ! printf '%s\n' "$text" | grep -q 'Copy complete\.'; then
    echo "$me: $label failed:" >&2
    printf '%s\n' "$text" | grep -E '\| Error \|' | sed 's/^/   /' >&2 || true
    return 1
  fi
}

if [ "$("$job" unlock)" = "unlocked" ]; then unlocked=1; fi

if [ "${#args[@]}" -eq 0 ]; then
  sample_image="$work/Clone Sample.img"
  target_image="$work/Clone Target.img"
  echo "== making the sample volume and the target image in $work"
  detach_image "$sample_image"
  detach_image "$target_image"
  rm -rf "$sample_image" "$target_image"
  "$tools/hdiutil" create -size 128m -fs ext4 -volname "Clone Sample" "$sample_image" >/dev/null
  "$tools/hdiutil" create -size 192m -fs ext4 -volname "Clone Target" "$target_image" >/dev/null
  attach "$sample_image"
  source_mount="$mounted"
  attach "$target_image"
  target_mount="$mounted"
  "$job" sample "$source_mount"
  echo "   sample: $source_mount ($(find "$source_mount" -mindepth 1 | wc -l) items)"
  where_target="$target_image"
else
  source_mount="$(findmnt -n -o TARGET --mountpoint "${args[0]}" || true)"
  [ -n "$source_mount" ] || { echo "$me: no volume is mounted at ${args[0]}" >&2; exit 1; }
  if [ -f "${args[1]}" ] || [ -d "${args[1]}/image" ]; then
    target_image="$(realpath "${args[1]}")"
    detach_image "$target_image"
    attach "$target_image"
    target_mount="$mounted"
    where_target="$target_image"
  else
    target_mount="$(findmnt -n -o TARGET --mountpoint "${args[1]}" || true)"
    [ -n "$target_mount" ] || { echo "$me: no volume is mounted at ${args[1]}" >&2; exit 1; }
    where_target=""
  fi
fi
target_device="$(device_of "$target_mount")"

saved="$("$job" saved-settings)"
erase_package="$saved/$(basename "$source_mount") - Erase, then Copy.mlsp"
update_package="$saved/$(basename "$source_mount") - Smart Update.mlsp"
rm -rf "$erase_package" "$update_package"
if [ "$yes" -eq 1 ]; then
  "$job" package "$erase_package" "$source_mount" "$target_mount" erase
else
  # The question the window asks before it erases a target.
  "$job" package "$erase_package" "$source_mount" "$target_mount" erase --question | sed 's/^/   /'
  read -r -p "Type \"Copy\" to erase and copy, anything else to stop: " answer
  [ "$answer" = "Copy" ] || { echo "$me: nothing was copied"; exit 1; }
fi

run_package "$erase_package" "Erase, then Copy" "$source_mount" "$target_device"
# The erase made a new file system on the target; it is mounted again.
target_mount="$(mount_of "$target_device")"
if [ -z "$target_mount" ]; then
  attach "$target_image"
  target_mount="$mounted"
fi
"$job" package "$update_package" "$source_mount" "$target_mount" smart-update
run_package "$update_package" "Smart Update" "$source_mount" "$target_device"

if [ -z "$where_target" ]; then where_target="$(mount_of "$target_device") ($target_device)"; fi
echo "== done: $(basename "$source_mount") is copied to $where_target"
