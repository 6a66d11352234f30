#!/usr/bin/env bash
# Copy benchmark: MLCopy against rsync -aHAXS --delete --numeric-ids, cp -a
# and tar (with attributes and ACLs), in one run and on the same
# loop-mounted volumes.
#
#   bench/copy_bench.sh [--items N[,N...]] [--shapes flat,deep] [--rounds R] [--repeat U]
#                       [--fs TYPE] [--build DIR] [--baseline DIR] [--buffered-loops]
#
# The volumes are loop devices with direct I/O on their backing files, so that
# a volume's data is cached once, by its own file system, as on a disk, and
# the device takes several requests at a time; --buffered-loops reads the
# backing files through the page cache instead, one request at a time.
#
# --baseline names the build folder of an earlier MLCopy, measured beside
# this one as "before" (onto a target of its own) on the same trees.
#
# For each tree shape and item count: (a) first full copy, (b) an update with
# nothing changed, (c) an update after about 1% of the files changed; the
# updates are measured cold (caches dropped before) and warm (both trees
# walked just before) apart, the full copies cold. The tools alternate their
# order. Each of the R rounds makes fresh targets and one full copy per tool,
# then U rounds of updates. Reported per tool: median wall time with its
# lowest and highest, median CPU time (user + system, all threads and
# processes), highest peak resident memory of the tool's largest process,
# and the median of the per-measurement ratios tool / MLCopy, so that the
# load other work puts on the machine weighs on both sides of each ratio
# alike. The load average at each measurement is recorded. A bare
# single-threaded stat walk of both trees is the floor for (b). Every timed
# copy is followed by the same flush of its target (MLCopy's own syncfs,
# sync -f after the others), and every MLCopy copy is checked against its
# source with the tests' tree comparer (untimed). Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
itemsList=200000
shapes=flat,deep
rounds=2
repeat=2
fstype=ext4
build="$here/../build"
baseline=
loopio=--direct-io=on
while [ $# -gt 0 ]; do
  case "$1" in
    --items) itemsList="$2"; shift 2 ;;
    --shapes) shapes="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --fs) fstype="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --baseline) baseline="$2/Mirrorlark.app/Contents/MacOS/MLCopy"; shift 2 ;;
    --buffered-loops) loopio=--direct-io=off; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
mlcopy="$build/Mirrorlark.app/Contents/MacOS/MLCopy"
tree="$build/bench/mlbenchtree"
for f in "$mlcopy" "$tree" /usr/bin/time ${baseline:+"$baseline"}; do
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
  local dev; dev="$(losetup --find --show "$loopio" "$img")"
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
# $tarcopy SOURCE TARGET: tar out of one and into the other, then the flush.
tarflags='--xattrs --xattrs-include=* --acls --numeric-owner'
tarcopy=(bash -c 'set -o pipefail; tar '"$tarflags"' -S -C "$1" -cf - . | tar '"$tarflags"' -C "$2" -xpf - && sync -f "$2"' tarcopy)

# measure PHASE TOOL command...: one line "PHASE TOOL STEP wall cpu maxrssKiB load".
# A phase ending in "-warm" keeps the caches, any other drops them first.
measure() {
  local phase="$1" tool="$2"; shift 2
  case "$phase" in *-warm) ;; *) drop ;; esac
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" > "$work/cmd.out" 2> "$work/cmd.err" || {
    echo "$tool failed in $phase:" >&2; tail -5 "$work/cmd.err" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.out"
  local cpu; cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  echo "$phase $tool $step $wall $cpu $rss $load" >> "$results"
  printf "  %-13s %-8s wall %7.2fs  cpu %7.2fs  peak %8d KiB  load %s\n" "$phase" "$tool" "$wall" "$cpu" "$rss" "$load"
  if [ "$tool" = mlcopy ]; then
    "$tree" compare "$work/src" "$work/t_mlcopy" > "$work/compare.out" ||
      { echo "MLCopy's copy differs from its source after $phase:" >&2; head -20 "$work/compare.out" >&2; exit 1; }
  fi
}
# warm TARGET: both trees walked once, every item's status and attributes
# read, so that what an update looks at is in the caches.
warm() { "$tree" warm "$work/src" "$1" > /dev/null; }
update() {  # PHASE ORDER
  for tool in $2; do
    case "$1" in *-warm) warm "$work/t_$tool" ;; esac
    case "$tool" in
      mlcopy) measure "$1" mlcopy "$mlcopy" -x -c different "$work/src" "$work/t_mlcopy" ;;
      before) measure "$1" before "$baseline" -x -c different "$work/src" "$work/t_before" ;;
      rsync) measure "$1" rsync "${flushed[@]}" rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
    esac
  done
}

run_items() {
  shape="$1" items="$2"
  if [ "$shape" = deep ]; then
    # Room for files of 0 to 64 KiB (about 17 KiB on average), the big ones
    # and the file system's own.
    mib=$(( items * 24 / 1024 + items / 25000 * 8 + items / 100000 * 2 + 1024 ))
  else
    mib=$(( items * 16 / 1024 + 512 ))
  fi
  echo "== building a $shape tree of $items items on $fstype, loop devices $loopio (load $(cut -d' ' -f1-3 /proc/loadavg))"
  mkvol src
  if [ "$shape" = deep ]; then "$tree" build-deep "$work/src" "$items"; else "$tree" build "$work/src" "$items"; fi
  mkvol t_mlcopy
  mkvol t_rsync
  [ -n "$baseline" ] && mkvol t_before
  sync
  results="$work/results-$shape-$items.txt"
  : > "$results"
  step=0
  for round in $(seq 1 "$rounds"); do
    echo "== round $round"
    format t_mlcopy; format t_rsync
    [ -n "$baseline" ] && format t_before
    b=${baseline:+before}
    # cp -a and tar copy onto rsync's target before rsync's own full copy, each
    # onto a fresh file system, so that no more than three trees (source and
    # the two that updates need) take room at once.
    if [ $((round % 2)) -eq 1 ]; then order="mlcopy $b cp tar rsync"; else order="tar cp rsync $b mlcopy"; fi
    step=$((step + 1))
    for tool in $order; do
      case "$tool" in
        mlcopy) measure full mlcopy "$mlcopy" -c all "$work/src" "$work/t_mlcopy" ;;
        before) measure full before "$baseline" -c all "$work/src" "$work/t_before" ;;
        rsync) format t_rsync; measure full rsync "${flushed[@]}" rsync -aHAXS --delete --numeric-ids "$work/src/" "$work/t_rsync/" ;;
        cp) format t_rsync; measure full cp "${flushed[@]}" cp -a "$work/src/." "$work/t_rsync/" ;;
        tar) format t_rsync; measure full tar "${tarcopy[@]}" "$work/src" "$work/t_rsync" ;;
      esac
    done
    for u in $(seq 1 "$repeat"); do
      step=$((step + 1))
      if [ $(((round + u) % 2)) -eq 0 ]; then uorder="mlcopy $b rsync"; else uorder="rsync $b mlcopy"; fi
      update same-cold "$uorder"
      measure same-cold statwalk "$tree" statwalk "$work/src" "$work/t_mlcopy"
      update same-warm "$uorder"
      warm "$work/t_mlcopy"
      measure same-warm statwalk "$tree" statwalk "$work/src" "$work/t_mlcopy"
      seed=$((step * 2))
      for temp in cold warm; do
        seed=$((seed + 1))
        changed=$("$tree" mutate "$work/src" 1 "$seed")
        echo "  (changed $changed files)"
        update "changed-$temp" "$uorder"
      done
    done
  done
  echo "== summary ($shape tree, $items items, $fstype; medians (lowest-highest) of $rounds full copies and $((rounds * repeat)) updates; ratio = tool / MLCopy, above 1 means MLCopy is faster)"
  awk -v items="$items" -v shape="$shape" '
    function sorted(list, a,   n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n
    }
    function median(list,   n, a) {
      n = sorted(list, a)
      if (n == 0) return 0
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function span(list,   n, a) { n = sorted(list, a); return sprintf("%.2f-%.2f", a[1], a[n]) }
    { k = $1" "$2; wall[k] = wall[k]" "$4; cpu[k] = cpu[k]" "$5; if ($6 > rss[k]) rss[k] = $6
      w[$1" "$2" "$3] = $4; c[$1" "$2" "$3] = $5; steps[$1" "$3] = 1; loads = loads" "$7 }
    END {
      split("full same-cold same-warm changed-cold changed-warm", ph, " ")
      for (i = 1; i <= 5; i++) {
        p = ph[i]; m = p" mlcopy"
        if (!(m in wall)) continue
        printf "%-5s %-13s %7d MLCopy   wall %7.2fs (%s) cpu %7.2fs peak %8d KiB\n", shape, p, items, median(wall[m]), span(wall[m]), median(cpu[m]), rss[m]
        n = split("before rsync cp tar statwalk", tl, " ")
        for (j = 1; j <= n; j++) {
          t = p" "tl[j]; if (!(t in wall)) continue
          wr = ""; cr = ""
          for (s in steps) { split(s, sp, " "); if (sp[1] != p) continue
            if ((p" mlcopy "sp[2]) in w && (t" "sp[2]) in w && w[p" mlcopy "sp[2]] > 0) {
              wr = wr" "(w[t" "sp[2]] / w[p" mlcopy "sp[2]]); cr = cr" "(c[t" "sp[2]] / (c[p" mlcopy "sp[2]] > 0 ? c[p" mlcopy "sp[2]] : 0.01)) } }
          printf "%-5s %-13s %7d %-8s wall %7.2fs (%s) cpu %7.2fs peak %8d KiB   wall ratio %5.2f  cpu ratio %5.2f\n", shape, p, items, tl[j], median(wall[t]), span(wall[t]), median(cpu[t]), rss[t], median(wr), median(cr)
        }
      }
      printf "load average during the measurements: median %.1f, %s (%s CPUs)\n", median(loads), span(loads), cpus
    }' cpus="$(nproc)" "$results" | tee -a "$work/summary.txt"
  cp "$results" "${TMPDIR:-/tmp}/mlbench-results-$shape-$items-$fstype.txt"
  unmount_all
}

: > "$work/summary.txt"
for shape in ${shapes//,/ }; do
  case "$shape" in flat|deep) ;; *) echo "unknown shape $shape" >&2; exit 2 ;; esac
  for n in ${itemsList//,/ }; do run_items "$shape" "$n"; done
done
echo "== all shapes and item counts"
cat "$work/summary.txt"
