#!/usr/bin/env bash
# The layering check itself: it passes on the tree as it is, and on a copy of
# the tree it fails on each kind of include that reaches up the order (and
# still passes on includes that go down).
#
#   check_layers_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
checker="$src/scripts/check-layers"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-layers-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

out="$(bash "$checker" "$src" 2>&1)" || fail "the real tree does not pass: $out"

# A copy of the libraries' sources, without any build folder.
libs=()
for lib in platform foundation copyengine agent disktool app scheduler snapshots MLDiag; do
  [[ -d "$src/$lib" ]] && libs+=("$lib")
done
mkdir -p "$work/tree"
(cd "$src" && find "${libs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | tar -cf - --null -T -) |
  tar -xf - -C "$work/tree"
tree="$work/tree"
out="$(bash "$checker" "$tree" 2>&1)" || fail "the copy does not pass: $out"

# file | planted line | expected: up (fails) or down (passes)
cases='
app/session/ports/AlertPresenter.h|#include "app/session/headless/DiskManagerVolumeRegistry.h"|up
app/session/cron/MLCronJob.h|#include "app/session/settings/MLAppSettings.h"|up
app/session/settings/MLAppSettings.cpp|  #  include "app/session/runs/CopyRun.h"|up
app/session/Stray.cpp|#include "app/session/ports/AlertPresenter.h"|up
app/session/ports/Stray.h|#include "app/session/nowhere/Stray.h"|up
app/session/ports/AlertPresenter.h|#include "../headless/HeadlessMainController.h"|up
app/session/cron/MLCrontab.h|#include "./../../session/./runs/CopyRun.h"|up
app/session/ports/VolumeRegistry.h|#include "../../../foundation/Log.h"|down
app/session/cron/MLCrontab.h|#include "MLCronJob.h"|down
app/session/cron/MLCrontab.h|#include <app/session/runs/CopyRun.h>|up
app/session/cron/MLCrontab.h|#include <../runs/CopyRun.h>|down
foundation/Log.h|#include "app/session/ports/AlertPresenter.h"|up
platform/MLError.h|#include "foundation/Log.h"|up
app/session/runs/CopyRun.cpp|#include "app/session/settings/MLAppSettings.h"|down
app/session/tests/Planted.cpp|#include "app/session/headless/DiskManagerVolumeRegistry.h"|down
app/session/logs/Logger.cpp|#include "foundation/Log.h"|down
foundation/process/ProcessRunner.h|#include "foundation/MLDiskVolume.h"|up
foundation/process/ProcessRunner.cpp|#include "../StringCompare.h"|up
foundation/process/ProcessRunner.cpp|#include "foundation/Utf8.h"|down
foundation/process/ProcessRunner.cpp|#include "../Utf8.h"|down
foundation/Utf8.h|#include "foundation/process/ProcessRunner.h"|up
foundation/MLDiskVolume.cpp|#include "foundation/process/ProcessRunner.h"|down
foundation/tests/Planted.cpp|#include "foundation/MLDiskVolume.h"|down
'
while IFS='|' read -r file line expected; do
  [[ -n "$file" ]] || continue
  target="$tree/$file"
  mkdir -p "$(dirname "$target")"
  had=0; [[ -f "$target" ]] && { had=1; cp "$target" "$work/saved"; }
  printf '%s\n' "$line" >>"$target"
  if out="$(bash "$checker" "$tree" 2>&1)"; then status=0; else status=$?; fi
  if [[ "$expected" == up ]]; then
    [[ $status -eq 1 ]] || fail "$file with '$line' passed (status $status)"
    grep -qF "$file" <<<"$out" || fail "$file with '$line': the message does not name the file: $out"
  else
    [[ $status -eq 0 ]] || fail "$file with '$line' failed: $out"
  fi
  if [[ $had -eq 1 ]]; then cp "$work/saved" "$target"; else rm -f "$target"; fi
done <<<"$cases"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "check-layers: every case behaves"
