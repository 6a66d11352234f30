#!/usr/bin/env bash
# Copy benchmark: MLCopy against rsync -aHAXS --delete --numeric-ids and
# cp -a, in one run and on the same loop-mounted volumes.
#
#   bench/copy_bench.sh [--items N[,N...]] [--rounds R] [--repeat U] [--fs TYPE] [--build DIR]
#
# For each item count: (a) first full copy, (b) an update with nothing
# changed, (c) an update after 1% of the files changed; caches are dropped
# before every measurement and the tools alternate their order. Each of the
# R rounds makes fresh targets and one full copy per tool, then U pairs of
# (b) and (c). Reported per tool: median wall time, median CPU time (user +
# system, all threads and processes), highest peak resident memory (for
# rsync that of its largest process: its helper processes come on top), and
# the median of the per-measurement ratios tool / MLCopy, so that the load
# other work puts on the machine weighs on both sides of each ratio alike.
# The load average at each measurement is recorded. A bare stat walk of both
# trees is the floor for (b). MLCopy flushes its target before it reports;
# rsync and cp -a are timed with the same flush of theirs (sync -f) after
# them, so that no tool's data is left in the cache uncounted. Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
itemsList=200000
rounds=2
repeat=2
fstype=ext4
build="$here/../build"
while [ $# -gt 0 ]; do
  case "$1" in
    --items) itemsList="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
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

cat > "$work/platform.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>TrustedParents</key><array><string>$(readlink -f /bin/bash)</string></array></dict></plist>
PLIST
export MIRRORLARK_PLATFORM="$work/platform.plist"
set -m  # every command its own process group, led by a child of this shell

# Image size: room for the tree with every small file in its own block.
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
unmount_all() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  mounts=(); loops=()
  rm -f "$work"/*.img "$work"/*.dev
}

# $flushed TOOL ARGS... TARGET: the tool, then a flush of the target's file system.
flushed=(bash -c '"$@" && sync -f "${!#}"' flushed)

# measure PHASE TOOL command...: one line "PHASE TOOL ROUND wall cpu maxrssKiB load"
measure() {
  local phase="$1" tool="$2"; shift 2
  drop
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" > "$work/cmd.out" 2> "$work/cmd.err" || {
    echo "$tool failed in $phase:" >&2; tail -5 "$work/cmd.err" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.out"
  local cpu; cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  echo "$phase $tool $step $wall $cpu $rss $load" >> "$results"
  printf "  %-8s %-8s wall %7.2fs  cpu %7.2fs  peak %8d KiB  load %s\n" "$phase" "$tool" "$wall" "$cpu" "$rss" "$load"
}
update() {  # PHASE ORDER
  for tool in $2; do
    case "$tool" in
      mlcopy) measure "$1" mlcopy "$mlcopy" -x -c different "$work/src" "$work/t_mlcopy" ;;
      rsync) measure "$1" rsync "${flushed[@]}" rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
    esac
  done
}

run_items() {
  items="$1"
  mib=$(( items * 16 / 1024 + 512 ))
  echo "== building a tree of $items items on $fstype (load $(cut -d' ' -f1-3 /proc/loadavg))"
  mkvol src
  "$tree" build "$work/src" "$items"
  mkvol t_mlcopy
  mkvol t_rsync
  mkvol t_cp
  sync
  results="$work/results-$items.txt"
  : > "$results"
  step=0
  for round in $(seq 1 "$rounds"); do
    echo "== round $round"
    format t_mlcopy; format t_rsync; format t_cp
    if [ $((round % 2)) -eq 1 ]; then order="mlcopy rsync cp"; else order="cp rsync mlcopy"; fi
    step=$((step + 1))
    for tool in $order; do
      case "$tool" in
        mlcopy) measure full mlcopy "$mlcopy" -c all "$work/src" "$work/t_mlcopy" ;;
        rsync) measure full rsync "${flushed[@]}" rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
        cp) measure full cp "${flushed[@]}" cp -a "$work/src/." "$work/t_cp/" ;;
      esac
    done
    for u in $(seq 1 "$repeat"); do
      step=$((step + 1))
      if [ $(((round + u) % 2)) -eq 0 ]; then uorder="mlcopy rsync"; else uorder="rsync mlcopy"; fi
      update same "$uorder"
      measure same statwalk "$tree" statwalk "$work/src" "$work/t_mlcopy"
      changed=$("$tree" mutate "$work/src" 1 "$step")
      echo "  (changed $changed files)"
      update changed "$uorder"
    done
  done
  echo "== summary ($items items, $fstype; medians of $rounds full copies and $((rounds * repeat)) updates; ratio = tool / MLCopy, above 1 means MLCopy is faster)"
  awk -v items="$items" '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      if (n == 0) return 0
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { k = $1" "$2; wall[k] = wall[k]" "$4; cpu[k] = cpu[k]" "$5; if ($6 > rss[k]) rss[k] = $6
      w[$1" "$2" "$3] = $4; c[$1" "$2" "$3] = $5; steps[$1" "$3] = 1; loads = loads" "$7 }
    END {
      split("full same changed", ph, " ")
      for (i = 1; i <= 3; i++) {
        p = ph[i]; m = p" mlcopy"
        printf "%-8s %7d MLCopy   wall %7.2fs cpu %7.2fs peak %8d KiB\n", p, items, median(wall[m]), median(cpu[m]), rss[m]
        n = split("rsync cp statwalk", tl, " ")
        for (j = 1; j <= n; j++) {
          t = p" "tl[j]; if (!(t in wall)) continue
          wr = ""; cr = ""
          for (s in steps) { split(s, sp, " "); if (sp[1] != p) continue
            if ((p" mlcopy "sp[2]) in w && (t" "sp[2]) in w && w[p" mlcopy "sp[2]] > 0) {
              wr = wr" "(w[t" "sp[2]] / w[p" mlcopy "sp[2]]); cr = cr" "(c[t" "sp[2]] / (c[p" mlcopy "sp[2]] > 0 ? c[p" mlcopy "sp[2]] : 0.01)) } }
          printf "%-8s %7d %-8s wall %7.2fs cpu %7.2fs peak %8d KiB   wall ratio %5.2f  cpu ratio %5.2f\n", p, items, tl[j], median(wall[t]), median(cpu[t]), rss[t], median(wr), median(cr)
        }
      }
      printf "load average during the measurements: median %.1f (%s CPUs)\n", median(loads), cpus
    }' cpus="$(nproc)" "$results" | tee -a "$work/summary.txt"
  cp "$results" "${TMPDIR:-/tmp}/mlbench-results-$items-$fstype.txt"
  unmount_all
}

: > "$work/summary.txt"
for n in ${itemsList//,/ }; do run_items "$n"; done
echo "== all item counts"
cat "$work/summary.txt"
