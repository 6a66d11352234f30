#!/usr/bin/env bash
# The main job as a user runs it: scripts/clone.sh with no arguments copies its
# sample volume onto a target image, and the Smart Update after it copies
# nothing; with two volumes given it copies one onto the other. Each copy is
# then compared with its source item by item. Needs root; the build must exist.
#
#   tests/e2e/clone_smoke.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath "${1:-$here/build}")"
[ "$(id -u)" -eq 0 ] || { echo "clone smoke test: needs root"; exit 77; }

tools="$build/Mirrorlark.app/Contents/Platform/bin"
job="$build/tools/clonejob/mlclonejob"
scratch="$(mktemp -d /var/tmp/mlclone-smoke.XXXXXX)"
# shellcheck source=../../scripts/lib/images.sh
source "$here/scripts/lib/images.sh"
cleanup() {
  detach_all
  rm -rf "$scratch"
}
trap cleanup EXIT

# A home of its own, so that the job's settings and known volumes are this test's.
export HOME="$scratch/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME
export MIRRORLARK_CLONE_NO_SETUP=1 MIRRORLARK_BUILD_DIR="$build" MIRRORLARK_BUNDLE="$build/Mirrorlark.app"

fail() { echo "clone smoke test: $*" >&2; exit 1; }

echo "== clone.sh with its sample"
export MIRRORLARK_CLONE_DIR="$scratch/job"
out="$(bash "$here/scripts/clone.sh" --yes 2>&1)" || { printf '%s\n' "$out"; fail "clone.sh failed"; }
printf '%s\n' "$out"
# The second run is a Smart Update that finds nothing to copy, and says so.
update="${out#*== Smart Update}"
[ "$update" != "$out" ] || fail "no Smart Update ran"
printf '%s\n' "$update" | grep -q 'Copied  0 items' || fail "the Smart Update copied something"
attach "$MIRRORLARK_CLONE_DIR/Clone Sample.img"
sample="$mounted"
attach "$MIRRORLARK_CLONE_DIR/Clone Target.img"
target="$mounted"
"$job" compare "$sample" "$target" || fail "the target differs from the sample"
for d in "${attached[@]}"; do "$tools/hdiutil" detach "$d" >/dev/null; done
attached=()

echo "== clone.sh SOURCE TARGET with two volumes"
"$tools/hdiutil" create -size 128m -fs ext4 -volname "Smoke Source" "$scratch/source.img" >/dev/null
"$tools/hdiutil" create -size 192m -fs xfs -volname "Smoke Target" "$scratch/target.img" >/dev/null
attach "$scratch/source.img"
source="$mounted"
attach "$scratch/target.img"
target="$mounted"
"$job" sample "$source"
# A declined question copies nothing; the answer "Copy" goes on.
out="$(printf 'no\n' | bash "$here/scripts/clone.sh" "$source" "$target" 2>&1)" && fail "a declined copy went on"
printf '%s\n' "$out" | grep -q 'nothing was copied' || fail "a declined copy said nothing: $out"
out="$(printf 'Copy\n' | bash "$here/scripts/clone.sh" "$source" "$target" 2>&1)" || { printf '%s\n' "$out"; fail "clone.sh SOURCE TARGET failed"; }
printf '%s\n' "$out"
# The user was asked what the window asks before it erases a target.
printf '%s\n' "$out" | grep -q 'Erase “Smoke Target” and copy everything from “Smoke Source”' || fail "no question was asked"
target_device="${attached[1]}"
now="$(findmnt -n -o TARGET --source "$target_device" | head -n1)"
[ -n "$now" ] || fail "the target is no longer mounted"
"$job" compare "$source" "$now" || fail "the target volume differs from the source"
echo "clone smoke test: passed"
