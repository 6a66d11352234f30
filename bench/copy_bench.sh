#!/usr/bin/env bash
# Copy benchmark: MLCopy against rsync -aHAXS --delete --numeric-ids and
# cp -a, in one run and on the same loop-mounted volumes.
#
#   bench/copy_bench.sh [--items N] [--rounds R] [--fs TYPE] [--build DIR]
#
# (a) first full copy (caches dropped before each, tools alternated per round),
# (b) an update with nothing changed, (c) an update after 1% of the files
# changed; wall time, CPU time and peak memory per tool and the ratios, plus a
# bare stat walk of both trees as the floor for (b). Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
items=200000
rounds=2
fstype=ext4
build="$here/../build"
while [ $# -gt 0 ]; do
  case "$1" in
    --items) items="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --fs) fstype="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
mlcopy="$build/Mirrorlark.app/Contents/MacOS/MLCopy"
tree="$build/bench/mlbenchtree"
for f in "$mlcopy" "$tree" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/mlbench.XXXXXX")"
loops=()
mounts=()
cleanup() {
  set +e
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Image size: room for the tree with every small file in its own block.
mib=$(( items * 16 / 1024 + 512 ))
mkvol() {  # name -> mount point
  local img="$work/$1.img" mp="$work/$1"
  truncate -s "${mib}M" "$img"
  local dev; dev="$(losetup --find --show "$img")"
  loops+=("$dev")
  mkdir -p "$mp"
  echo "$dev" > "$work/$1.dev"
  format "$1"
  mounts+=("$mp")
}
format() {
  local dev; dev="$(cat "$work/$1.dev")"
  local mp="$work/$1"
  mountpoint -q "$mp" && umount "$mp"
  case "$fstype" in
    ext4) mkfs.ext4 -q -F -b 4096 -N $(( items * 2 + 10000 )) "$dev" ;;
    xfs) mkfs.xfs -q -f "$dev" ;;
    btrfs) mkfs.btrfs -q -f "$dev" ;;
  esac
  mount "$dev" "$mp"
}
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }

cat > "$work/platform.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>TrustedParents</key><array><string>$(readlink -f /bin/bash)</string></array></dict></plist>
PLIST
export MIRRORLARK_PLATFORM="$work/platform.plist"
set -m  # every command its own process group, led by a child of this shell

echo "== building a tree of $items items on $fstype"
mkvol src
"$tree" build "$work/src" "$items"
mkvol t_mlcopy
mkvol t_rsync
mkvol t_cp
sync

results="$work/results.txt"
: > "$results"
# measure PHASE TOOL command...: one line "PHASE TOOL wall cpu maxrssKiB"
measure() {
  local phase="$1" tool="$2"; shift 2
  drop
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" > "$work/cmd.out" 2> "$work/cmd.err" || {
    echo "$tool failed in $phase:" >&2; tail -5 "$work/cmd.err" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.out"
  local cpu; cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  echo "$phase $tool $wall $cpu $rss" >> "$results"
  printf "  %-8s %-7s wall %7.2fs  cpu %7.2fs  peak %8d KiB\n" "$phase" "$tool" "$wall" "$cpu" "$rss"
}
ml() { "$mlcopy" -x -c different "$work/src" "$1"; }
rs() { rsync -aHAXS --delete --numeric-ids "$work/src/" "$1/"; }

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  format t_mlcopy; format t_rsync; format t_cp
  if [ $((round % 2)) -eq 1 ]; then order="mlcopy rsync cp"; else order="cp rsync mlcopy"; fi
  for tool in $order; do
    case "$tool" in
      mlcopy) measure full mlcopy "$mlcopy" -c all "$work/src" "$work/t_mlcopy" ;;
      rsync) measure full rsync rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
      cp) measure full cp cp -a "$work/src/." "$work/t_cp/" ;;
    esac
  done
  for tool in ${order/cp/}; do
    case "$tool" in
      mlcopy) measure same mlcopy "$mlcopy" -x -c different "$work/src" "$work/t_mlcopy" ;;
      rsync) measure same rsync rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
    esac
  done
  measure same statwalk "$tree" statwalk "$work/src" "$work/t_mlcopy"
  changed=$("$tree" mutate "$work/src" 1 "$round")
  echo "  (changed $changed files)"
  for tool in ${order/cp/}; do
    case "$tool" in
      mlcopy) measure changed mlcopy "$mlcopy" -x -c different "$work/src" "$work/t_mlcopy" ;;
      rsync) measure changed rsync rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
    esac
  done
done

echo "== summary ($items items, $fstype, best of $rounds rounds; ratio = tool / MLCopy, above 1 means MLCopy is faster)"
awk '
  { k=$1" "$2; if (!(k in wall) || $3 < wall[k]) { wall[k]=$3; cpu[k]=$4 } if ($5 > rss[k]) rss[k]=$5 }
  END {
    split("full same changed", ph, " ")
    for (i = 1; i <= 3; i++) {
      p = ph[i]; m = p" mlcopy"
      printf "%-8s MLCopy  wall %7.2fs cpu %7.2fs peak %8d KiB\n", p, wall[m], cpu[m], rss[m]
      n = split("rsync cp statwalk", tl, " ")
      for (j = 1; j <= n; j++) {
        t = p" "tl[j]; if (!(t in wall)) continue
        printf "%-8s %-7s wall %7.2fs cpu %7.2fs peak %8d KiB   wall ratio %5.2f  cpu ratio %5.2f\n", p, tl[j], wall[t], cpu[t], rss[t], (wall[m] > 0 ? wall[t] / wall[m] : 0), (cpu[m] > 0 ? cpu[t] / cpu[m] : 0)
      }
    }
  }' "$results"
