#pragma once
// A stand-in for "systemctl --user" (no user manager runs on CI machines): it
// records its arguments in $FAKE_LOG, one call a line, and keeps the enabled
// units as files in $FAKE_STATE; a file "no-manager" there makes every call
// fail as systemctl does without a user manager.
namespace mlsessiontest {

inline constexpr const char* kFakeSystemctl = R"(#!/bin/sh
# Records its arguments; keeps the enabled units as files in $FAKE_STATE.
echo "$*" >> "$FAKE_LOG"
if [ -e "$FAKE_STATE/no-manager" ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
[ "$1" = "--user" ] || exit 2
shift
case "$1" in
  daemon-reload) exit 0 ;;
  enable) shift; [ "$1" = "--now" ] && shift; for u in "$@"; do touch "$FAKE_STATE/$u"; done ;;
  disable) shift; [ "$1" = "--now" ] && shift; for u in "$@"; do rm -f "$FAKE_STATE/$u"; done ;;
  show)
    shift
    [ "$1" = "--property=Version" ] && { echo "Version=252"; exit 0; }
    shift; [ "$1" = "--" ] && shift
    for u in "$@"; do
      state=disabled; [ -e "$FAKE_STATE/$u" ] && state=enabled
      printf 'Id=%s\nMainPID=0\nExecMainStatus=0\nUnitFileState=%s\n\n' "$u" "$state"
    done ;;
  *) exit 3 ;;
esac
)";

}  // namespace mlsessiontest
