#!/usr/bin/env bash
# Sets up the machine, builds Mirrorlark twice (normal and ASan+UBSan) and runs
# the whole test suite in both builds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

# An include that reaches up the order of the libraries and folders fails
# before anything is built.
bash "$here/scripts/check-layers"

bash "$here/scripts/setup.sh"
# Every C++ file is in the house style (.clang-format); clang-format comes
# with the packages the first setup installs.
bash "$here/scripts/format" --check
MIRRORLARK_BUILD_TYPE=Sanitize MIRRORLARK_BUILD_DIR="$here/build-asan" bash "$here/scripts/setup.sh"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  # Tests that attach, mount and watch real loop devices compete for the same
  # kernel devices when the whole suite runs at once; one that loses a race on
  # a loaded machine gets a second and third try before it counts as failed.
  (cd "$here/$dir" && ctest --output-on-failure -j"$jobs" --repeat until-pass:3) || status=1
done

# The main job as the README gives it, on its sample and on two volumes.
echo "== main job (scripts/clone.sh)"
bash "$here/tests/e2e/clone_smoke.sh" "$here/build" || status=1
exit $status
