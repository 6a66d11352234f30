/*
 * Fills an ItemStat from one statx call; on failure the record stays untouched and errno holds the
 * reason.
 */
#include "copyengine/item/ItemStat.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace mlcopy {

bool statAt(int dirfd, const char* name, ItemStat& st) {
    struct statx sx;
    // An empty name means the item open as `dirfd` itself, which statx accepts only with
    // AT_EMPTY_PATH.
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | (name[0] ? 0 : AT_EMPTY_PATH), STATX_BASIC_STATS | STATX_MNT_ID,
              &sx) != 0)
        return false;
    st.mntId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    st.ino = sx.stx_ino;
    st.size = sx.stx_size;
    st.blocks = sx.stx_blocks;
    // Bits the file system does not support are dropped, so a clear bit means unset or not known.
    st.attrs = sx.stx_attributes & sx.stx_attributes_mask;
    st.mtimeSec = sx.stx_mtime.tv_sec;
    st.mtimeNsec = sx.stx_mtime.tv_nsec;
    st.atimeSec = sx.stx_atime.tv_sec;
    st.atimeNsec = sx.stx_atime.tv_nsec;
    st.mode = sx.stx_mode;
    st.uid = sx.stx_uid;
    st.gid = sx.stx_gid;
    st.nlink = sx.stx_nlink;
    st.blksize = sx.stx_blksize;
    st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    return true;
}

}  // namespace mlcopy
