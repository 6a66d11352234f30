# Sourced by every command of a copy plan before the command itself runs, as
# root, through "bash -c". It fixes the environment the commands rely on and
# defines the helpers they call. Every value a plan puts into a command arrives
# here as one single-quoted word.

# Strict mode: a failing step, an unset variable or a failing stage of a pipe
# ends the command with a failure the run sees.
set -o errexit -o nounset -o pipefail
shopt -s inherit_errexit

# The bundle this runtime belongs to: .../Mirrorlark.app/Contents/Resources/.runtime.sh
ML_RESOURCES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
ML_CONTENTS=$(dirname "$ML_RESOURCES")
readonly ML_RESOURCES ML_CONTENTS

# The stand-ins of Platform/bin answer before the system's own tools, and
# nothing the caller's environment names is searched.
PATH="$ML_CONTENTS/Platform/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export PATH
umask 022
export LC_ALL=C.UTF-8

# ml_fail TEXT: reports TEXT on standard error (which fails the run) and ends the command.
ml_fail() {
    printf '%s\n' "$*" >&2
    exit 1
}

# ml_run_script SCRIPT [ARGUMENT...]: runs a copy script of the user's (before
# or after the copy) with the given arguments. A script that is not executable
# is run by bash.
ml_run_script() {
    local script=$1
    shift
    [[ -f $script ]] || ml_fail "The script $script does not exist"
    if [[ -x $script ]]; then
        "$script" "$@"
    else
        /bin/bash "$script" "$@"
    fi
}

# ml_is_number TEXT: whether TEXT is a decimal number.
ml_is_number() {
    [[ $1 =~ ^[0-9]+$ ]]
}

# ml_give_to_user UID GID PATH...: files the run made as root belong to the
# user who started the run.
ml_give_to_user() {
    local uid=$1 gid=$2
    shift 2
    ml_is_number "$uid" && ml_is_number "$gid" || ml_fail "Invalid user or group id: $uid:$gid"
    local p
    for p in "$@"; do
        [[ -e $p ]] || continue
        chown -R --no-dereference -- "$uid:$gid" "$p"
    done
}

# ml_power shutdown|sleep: shuts the computer down or puts it to sleep through
# systemd, or through logind when systemctl cannot.
ml_power() {
    case $1 in
    shutdown) systemctl --no-block poweroff || loginctl poweroff ;;
    sleep) systemctl suspend || loginctl suspend ;;
    *) ml_fail "Unknown power action $1" ;;
    esac
}

# ml_info TEXT...: a line for the run log.
ml_info() {
    printf '%s\n' "$*"
}

# ml_image_is_read_only PATH: whether PATH names a disk image that is never
# written once made (".dmg": a squashfs image).
ml_image_is_read_only() {
    [[ $1 == *.dmg ]]
}

# ml_image_stage TARGET SIZE NAME TEMPDIR MOUNTPOINT: a read-only TARGET
# cannot take the copy, so a writable image of SIZE bytes with the volume name
# NAME is made in TEMPDIR and attached at MOUNTPOINT, where the copy goes. A
# writable TARGET takes the copy itself: nothing to do.
ml_image_stage() {
    local target=$1 size=$2 name=$3 temp=$4 mountpoint=$5
    ml_image_is_read_only "$target" || return 0
    ml_is_number "$size" || ml_fail "Invalid image size: $size"
    mkdir -p -- "$temp"
    hdiutil create -size "$size" -fs ext4 -volname "$name" "$temp/Scratch.sparseimage"
    hdiutil attach "$temp/Scratch.sparseimage" -nobrowse -mountpoint "$mountpoint"
}

# ml_image_finish TARGET TEMPDIR MOUNTPOINT FORMAT...: detaches the writable
# image of ml_image_stage and converts it into the read-only TARGET in FORMAT
# (the format words). An earlier image at TARGET is replaced only by a
# finished one. A writable TARGET: nothing to do.
ml_image_finish() {
    local target=$1 temp=$2 mountpoint=$3
    shift 3
    ml_image_is_read_only "$target" || return 0
    case "$*" in
    UDRO | UDZO | "UDZO -imagekey zlib-level=5" | "UDZO -imagekey zlib-level=9") ;;
    *) ml_fail "Unknown image format: $*" ;;
    esac
    hdiutil detach "$mountpoint"
    rm -f -- "$temp/Converted.dmg"
    hdiutil convert "$temp/Scratch.sparseimage" -format "$@" -o "$temp/Converted.dmg"
    mv -f -- "$temp/Converted.dmg" "$target"
    rm -f -- "$temp/Scratch.sparseimage"
}
