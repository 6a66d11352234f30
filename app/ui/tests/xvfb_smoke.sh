#!/usr/bin/env bash
# The real program on a virtual X display: it starts with a fresh home,
# shows its main window titled "Mirrorlark" on the default settings document
# it creates, and quits cleanly on SIGQUIT.
#   xvfb_smoke.sh PROGRAM
set -euo pipefail
program=$1
for tool in xvfb-run xwininfo; do
    command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
home=$(mktemp -d "${TMPDIR:-/tmp}/mlui-xvfb.XXXXXX")
trap 'rm -rf -- "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM
export MIRRORLARK_PLATFORM=$home/none.plist

# Inside the display: start the program, find its window, ask it to quit.
cat >"$home/inside.sh" <<'INSIDE'
set -u
"$1" >"$HOME/out.log" 2>&1 &
pid=$!
found=""
for _ in $(seq 1 200); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Mirrorlark"'; then found=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$found" ] || { echo "no window named Mirrorlark"; cat "$HOME/out.log"; kill -9 "$pid" 2>/dev/null; exit 1; }
xwininfo -root -tree | grep '"Mirrorlark"' | head -1
kill -QUIT "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the program ended with status $status"; cat "$HOME/out.log"; exit 1; }
INSIDE
xvfb-run -a -s "-screen 0 1280x800x24" bash "$home/inside.sh" "$program"
[ -f "$XDG_DATA_HOME/Mirrorlark/Saved Settings/.Default Settings.mlsp/Session Settings.mlss" ] || {
    echo "no default settings document was made"
    exit 1
}
echo "window found; default settings made; quit cleanly"
