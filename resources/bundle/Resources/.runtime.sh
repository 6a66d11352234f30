PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Sourced by every command of a copy plan before the command itself runs, as
# root, through "bash -c". It fixes the environment the commands rely on and
# defines the helpers they call. Every value a plan puts into a command arrives
# here as one single-quoted word.

# The line above comes first: until it, a program named by the caller's PATH
# would run as root in place of the system's.
export PATH

# Strict mode: a failing step, an unset variable or a failing stage of a pipe
# ends the command with a failure the run sees.
set -o errexit -o nounset -o pipefail
shopt -s inherit_errexit

# The bundle this runtime belongs to: .../Mirrorlark.app/Contents/Resources/.runtime.sh
ML_RESOURCES=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
ML_CONTENTS=$(dirname "$ML_RESOURCES")
readonly ML_RESOURCES ML_CONTENTS

# The stand-ins of Platform/bin answer before the system's own tools.
PATH="$ML_CONTENTS/Platform/bin:$PATH"
umask 022
export LC_ALL=C.UTF-8

# ml_fail TEXT: reports TEXT on standard error (which fails the run) and ends the command.
ml_fail() {
    printf '%s\n' "$*" >&2
    exit 1
}

# ml_trusted_path PATH: prints where PATH is on disk, symbolic links followed,
# when no one but root (or the user of an unprivileged run) can change it or
# anything on the way to it from /; otherwise prints why not and fails. A
# folder that others may write to passes only with its sticky bit (as /tmp):
# there no one renames or removes an entry they do not own, and the entry
# taken next is checked for its owner in turn.
ml_trusted_path() {
    local path=$1 rest=$1 at=/ name next info owner mode target links=0
    [[ $path == /* ]] || { printf '%s is not an absolute path\n' "$path"; return 1; }
    next=/
    while :; do
        if ! info=$(stat -c '%u %f' -- "$next" 2>/dev/null); then
            printf '%s does not exist\n' "$next"
            return 1
        fi
        owner=${info% *}
        mode=$((16#${info#* }))
        if ((owner != 0 && owner != EUID)); then
            printf '%s belongs to user %s\n' "$next" "$owner"
            return 1
        fi
        case $((mode & 8#170000)) in
        $((8#120000)))
            if ((++links > 40)); then
                printf '%s: too many levels of symbolic links\n' "$path"
                return 1
            fi
            target=$(readlink -- "$next" && printf x)
            target=${target%$'\n'x}
            [[ $target != /* ]] || at=/
            rest=$target/$rest
            ;;
        $((8#040000)))
            if ((mode & 8#022 && !(mode & 8#1000))); then
                printf '%s can be changed by users other than its owner\n' "$next"
                return 1
            fi
            at=$next
            ;;
        $((8#100000)))
            if ((mode & 8#022)); then
                printf '%s can be changed by users other than its owner\n' "$next"
                return 1
            fi
            if [[ -n $rest ]]; then
                printf '%s is not a folder\n' "$next"
                return 1
            fi
            at=$next
            ;;
        *)
            printf '%s is not a regular file\n' "$next"
            return 1
            ;;
        esac
        # The next component of what is left, "." and ".." taken as they come.
        while :; do
            while [[ $rest == /* ]]; do rest=${rest#/}; done
            [[ -n $rest ]] || break 2
            name=${rest%%/*}
            if [[ $rest == */* ]]; then rest=${rest#*/}; else rest=; fi
            case $name in
            .) ;;
            ..)
                at=${at%/*}
                at=${at:-/}
                ;;
            *) break ;;
            esac
        done
        next=${at%/}/$name
    done
    printf '%s\n' "$at"
}

# ml_run_script SCRIPT [ARGUMENT...]: runs a copy script of the user's (before
# or after the copy) with the given arguments. A script that is not executable
# is run by bash. It runs only when no one else can change it (see
# ml_trusted_path), and where it is on disk, so that a link changed after the
# check cannot lead elsewhere.
ml_run_script() {
    local script=$1 path
    shift
    [[ -e $script || -L $script ]] || ml_fail "The script $script does not exist"
    path=$(ml_trusted_path "$script") || ml_fail "The script $script cannot be run: $path"
    [[ -f $path ]] || ml_fail "The script $script cannot be run: $path is not a regular file"
    if [[ -x $path ]]; then
        "$path" "$@"
    else
        /bin/bash "$path" "$@"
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

# ml_copy_from_snapshot SNAPSHOT MOUNTPOINT COMMAND... SOURCE TARGET: runs the
# copy COMMAND, whose last two words are its source and target. Without a
# SNAPSHOT it runs as it is. With one (the name of a local snapshot of the
# btrfs volume mounted at SOURCE), the snapshot is mounted read-only at
# MOUNTPOINT and the copy reads from there instead of the live volume; the
# mount goes when the command ends, however it ends.
ml_copy_from_snapshot() {
    local snapshot=$1 mountpoint=$2
    shift 2
    (($# >= 3)) || ml_fail "No copy command to run from a snapshot"
    if [[ -z $snapshot ]]; then
        "$@"
        return
    fi
    [[ $snapshot =~ ^com\.apple\.TimeMachine\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}(\.local)?$ ]] ||
        ml_fail "Not the name of a local snapshot: $snapshot"
    local words=("$@")
    local source=${words[$#-2]} device fstype root
    # The volume's own device and the folder of the file system it shows.
    read -r device fstype root < <(findmnt -n -r -v -o SOURCE,FSTYPE,FSROOT --mountpoint "$source") ||
        ml_fail "$source is not a mounted volume"
    [[ $fstype == btrfs ]] || ml_fail "$source has no local snapshots to copy from"
    device=$(printf '%b' "$device")
    root=$(printf '%b' "$root")
    mkdir -p -- "$mountpoint"
    # The subvolume is looked up inside that file system alone, so nothing
    # outside the source volume can be mounted this way.
    local want=${root%/}/.mlsnapshots/$snapshot mounted
    mount -t btrfs -o "ro,nosuid,nodev,subvol=$want" -- "$device" "$mountpoint" ||
        ml_fail "The snapshot $snapshot of $source cannot be mounted"
    local quoted
    quoted=$(printf '%q' "$mountpoint")
    # shellcheck disable=SC2064 # the mount point as it is now
    trap "umount -- $quoted || umount -l -- $quoted" EXIT
    # What was mounted must be that read-only snapshot itself, not another
    # subvolume that a link under its name leads to.
    mounted=$(findmnt -n -r -o FSROOT --mountpoint "$mountpoint")
    if [[ $(printf '%b' "$mounted") != "$want" || $(btrfs property get -ts "$mountpoint" ro 2>/dev/null) != ro=true ]]; then
        ml_fail "The snapshot $snapshot of $source cannot be mounted: it is not a read-only snapshot"
    fi
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 131' QUIT
    trap 'exit 143' TERM
    ml_info "Copying from the snapshot $snapshot of $source"
    words[$#-2]=$mountpoint
    "${words[@]}"
}

# ml_platform_config KEY: a value of the platform configuration (see
# "mlplatform config"), empty when it is not set.
ml_platform_config() {
    "$ML_CONTENTS/Platform/bin/mlplatform" config "$1"
}

# --- Upgrades of the application ---
# A new version is downloaded into a private folder of root's beside the
# bundle, installed only when its signature verifies against the update key,
# and put in place by renaming, so that a failure at any step leaves the
# installed bundle as it was. All of it happens in the bundle's folder, which
# is therefore one that no one but root can change.

# ml_upgrade_folder BUNDLE GUID: the work folder of one upgrade, in the
# bundle's folder as it is on disk.
ml_upgrade_folder() {
    local bundle=$1 guid=$2 folder why
    [[ $guid =~ ^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] || ml_fail "Invalid session id: $guid"
    [[ -d $bundle/Contents ]] || ml_fail "Not an application bundle: $bundle"
    why="The application's folder cannot take an upgrade:"
    folder=$(ml_trusted_path "$(dirname -- "$bundle")") || ml_fail "$why $folder"
    # Even with the sticky bit, others could take the bundle's name while the
    # old version is moved aside.
    (((8#$(stat -c %a -- "$folder") & 8#022) == 0)) || ml_fail "$why $folder can be changed by users other than its owner"
    printf '%s/.%s.upgrade-%s\n' "${folder%/}" "$(basename -- "$bundle")" "$guid"
}

# ml_upgrade_signature_verifies FOLDER: whether the downloaded archive carries
# a signature of the update key.
ml_upgrade_signature_verifies() {
    local key
    key=$(ml_platform_config UpdatePublicKey)
    [[ -n $key && -f $key && -f $1/update.archive && -f $1/update.signature ]] || return 1
    openssl dgst -sha256 -verify "$key" -signature "$1/update.signature" "$1/update.archive" >/dev/null 2>&1
}

# ml_upgrade_download URL PROXY BUNDLE GUID: downloads the archive at URL and
# its signature at URL.sig. URL must be https on the update host; PROXY is
# " " or "--proxy HOST:PORT".
ml_upgrade_download() {
    local url=$1 proxy=$2 bundle=$3 guid=$4 host dir ca why
    host=$(ml_platform_config UpdateHost)
    if ! [[ $url =~ ^https://([A-Za-z0-9.-]+)(:[0-9]+)?/[!-~]*$ ]] || [[ ${BASH_REMATCH[1],,} != "${host,,}" ]]; then
        ml_fail "The new version is not offered by the update server $host: $url"
    fi
    dir=$(ml_upgrade_folder "$bundle" "$guid")
    mkdir -m 0700 -- "$dir"
    # -q first: curl reads no ~/.curlrc (it would be the caller's).
    local args=(-q --fail --silent --show-error --proto =https --max-redirs 0 --connect-timeout 30)
    proxy=${proxy# }
    proxy=${proxy#--proxy }
    [[ -z $proxy ]] || args+=(--proxy "$proxy")
    ca=$(ml_platform_config UpdateCAFile)
    [[ -z $ca ]] || args+=(--cacert "$ca")
    ml_info "Downloading $url"
    if ! why=$(curl "${args[@]}" -o "$dir/update.archive" -- "$url" 2>&1) ||
        ! why=$(curl "${args[@]}" -o "$dir/update.signature" -- "$url.sig" 2>&1); then
        rm -rf -- "$dir"
        ml_fail "Could not download the new version: $why"
    fi
    ml_info "Downloaded $(stat -c %s -- "$dir/update.archive") bytes"
}

# ml_upgrade_require_signed DIR: fails, and lets the download go, unless DIR
# holds a downloaded version whose signature verifies.
ml_upgrade_require_signed() {
    [[ -d $1 ]] || ml_fail "No new version was downloaded"
    if ! ml_upgrade_signature_verifies "$1"; then
        rm -rf -- "$1"
        ml_fail "The signature of the new version does not verify; it is not installed"
    fi
}

# ml_upgrade_verify BUNDLE GUID: checks the downloaded version's signature.
ml_upgrade_verify() {
    local dir
    dir=$(ml_upgrade_folder "$1" "$2")
    ml_upgrade_require_signed "$dir"
    ml_info "The signature of the new version verifies"
}

# ml_upgrade_install BUNDLE GUID: replaces the bundle with the downloaded
# version (whose signature is checked again, as it is what gets unpacked).
ml_upgrade_install() {
    local bundle dir why
    dir=$(ml_upgrade_folder "$1" "$2")
    bundle=${dir%/*}/$(basename -- "$1")
    ml_upgrade_require_signed "$dir"
    mkdir -- "$dir/unpacked"
    if ! why=$(tar -xzf "$dir/update.archive" -C "$dir/unpacked" --no-same-owner 2>&1); then
        rm -rf -- "$dir"
        ml_fail "Could not unpack the new version: $why"
    fi
    local entries=("$dir"/unpacked/*)
    if [[ ${#entries[@]} -ne 1 || ! -f ${entries[0]}/Contents/Info.plist ]]; then
        rm -rf -- "$dir"
        ml_fail "The new version is not an application bundle"
    fi
    mv -T -- "$bundle" "$dir/previous"
    if ! why=$(mv -T -- "${entries[0]}" "$bundle" 2>&1); then
        mv -T -- "$dir/previous" "$bundle"
        rm -rf -- "$dir"
        ml_fail "Could not put the new version in place: $why"
    fi
    rm -rf -- "$dir"
    ml_info "Installed the new version in $bundle"
}
