/*
 * Copies a file's contents between two descriptors, leaving holes unwritten when the source is
 * sparse. copyDataExtents takes its stretches from ExtentsIterator, moves the data in steps of at
 * most the buffer's length and calls the handler after each step. It tries an in-kernel copy first
 * and falls back to reading and writing through the buffer; that choice is one flag shared by the
 * whole process. A sparse target gets its length before the data and has surplus blocks punched
 * out afterwards. copyDataExtentsFromFilePath adds opening and closing around the same work.
 */
#include "copyengine/item/CopyFile.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mlcopy {

std::string Extent::description() const {
    return std::string(type == ExtentType::Data ? "Data" : "Hole") + ": at offset " + std::to_string(offset) +
           " of size " + std::to_string(length);
}

// Alternates between seeking data and seeking holes, each extent starting where the last one
// ended. For a size of 100000 with data at 0-4096 and from 65536 on, it yields Data 0+4096, Hole
// 4096+61440 and Data 65536+34464, then nothing. The seeks move the descriptor's file position.
std::optional<Extent> ExtentsIterator::next() {
    if (fd_ < 0 || offset_ >= size_) return std::nullopt;
    if (offset_ == 0) {
        off_t d = lseek(fd_, 0, SEEK_DATA);
        Extent e;
        if (d == 0) {
            off_t h = lseek(fd_, 0, SEEK_HOLE);
            if (h < 0 || h > size_) h = size_;
            e = {ExtentType::Data, 0, h};
            extentSearchType_ = SEEK_HOLE;
        } else if (d > 0) {
            if (d > size_) d = size_;
            e = {ExtentType::Hole, 0, d};
            extentSearchType_ = SEEK_DATA;
        } else {
            // No data found: an empty, wholly sparse file, or no seek modes.
            off_t h = lseek(fd_, 0, SEEK_HOLE);
            // A wholly sparse file has no data to find and its first hole is at 0. Where the seek
            // modes are unsupported the file counts as data, since reading a hole merely gives
            // zeros while skipping data would lose it.
            bool hole = (h == 0) || (errno == ENXIO && h < 0);
            if (h < 0 && errno != ENXIO) hole = false;
            e = {hole ? ExtentType::Hole : ExtentType::Data, 0, size_};
            extentSearchType_ = hole ? SEEK_DATA : SEEK_HOLE;
        }
        offset_ = e.length;
        return e;
    }
    // A search for data ends a hole, and a search for a hole ends a data extent, so the mode also
    // tells the type of the stretch just passed.
    int mode = extentSearchType_ == SEEK_DATA ? SEEK_HOLE : SEEK_DATA;
    extentSearchType_ = mode;
    off_t p = lseek(fd_, offset_, mode);
    Extent e;
    if (p >= 0 && p > offset_) {
        if (p > size_) p = size_;
        e = {mode == SEEK_DATA ? ExtentType::Hole : ExtentType::Data, offset_, p - offset_};
        offset_ = p;
    } else {
        // No further boundary: the rest of the file is one extent. This is the normal end of a
        // file with a trailing hole, where seeking data fails.
        e = {mode == SEEK_DATA ? ExtentType::Hole : ExtentType::Data, offset_, size_ - offset_};
        offset_ = size_;
    }
    return e;
}

// The key tells which side and which operation failed, and the path is stored under it.
static MLError posix(int number, const char* key, const std::string& path) {
    return MLError("NSPOSIXErrorDomain", number, strerror(number) + std::string(": ") + path, {{key, path}});
}

// Where the target still allocates more than the source, the source's holes
// are punched out of it, so that what reads as holes takes no space.
static void punchHoles(int sfd, int tfd, int64_t size, int64_t sourceBlocks) {
    struct stat t {};
    if (fstat(tfd, &t) != 0 || t.st_blocks <= sourceBlocks) return;
    ExtentsIterator holes(sfd, size);
    while (auto e = holes.next()) {
        if (e->type != ExtentType::Hole) continue;
        // Failure is only reported: the target already reads as zeros there and merely takes more
        // space.
        if (fallocate(tfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, e->offset, e->length) == 0) continue;
        // Only the descriptor is known here, so the name for the message comes from its link.
        // readlink adds no terminator, hence the byte kept free for it.
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", tfd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = 0;
        printf("Failed to punch hole: %s in file %s\n", e->description().c_str(), path);
        fflush(stdout);
    }
}

// copy_file_range helps only when the kernel can share or offload the data;
// across file systems it answers EXDEV at once, and then we stop asking.
static std::atomic<bool> g_tryCopyRange{true};

// The buffer must hold length bytes, and length must be above 0: a step of 0 bytes would look like
// a source that ended early. Both descriptors stay open. error and handler may be empty, and a
// failure leaves the target partly written.
bool CopyFile::copyDataExtents(int sfd, int tfd, const std::string& sp, const std::string& tp, char* buffer,
                               size_t length, bool ignoreSparse, MLError* error, const CopyHandler& handler) {
    struct stat st {};
    if (fstat(sfd, &st) != 0) {
        if (error) *error = posix(errno, "MLFileReadPath", sp);
        return false;
    }
    const int64_t size = st.st_size;
    const int64_t blocks = st.st_blocks;
    posix_fadvise(sfd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // st_blocks counts 512-byte units. A size of 1048576 with 8 blocks holds 4096 bytes and is
    // sparse; a size of 100 with 8 blocks is not.
    bool sparse = !ignoreSparse && blocks * 512 < size;
    // A sparse copy gets its length first: data written inside the file takes
    // no speculative preallocation past its end (xfs keeps such space after
    // an extending write, which would fill the holes that follow).
    if (sparse && ftruncate(tfd, size) != 0) {
        if (error) *error = posix(errno, "MLFileWritePath", tp);
        return false;
    }
    ExtentsIterator it(sfd, size);
    bool first = true;
    int64_t done = 0, dataDone = 0;
    int64_t end = 0;  // where the target's data ends
    for (;;) {
        Extent e;
        if (!sparse) {
            // A file treated as dense is one data extent over its full size, so the second round
            // ends the loop; an empty file ends it at once.
            if (!first || size == 0) break;
            e = {ExtentType::Data, 0, size};
        } else {
            auto n = it.next();
            if (!n) break;
            e = *n;
        }
        first = false;
        if (e.type == ExtentType::Hole) {
            // A hole counts as progress in bytes done but adds nothing to the data count.
            done += e.length;
            if (handler) handler(size, blocks, e.length, 0, done, dataDone / 512);
            continue;
        }
        // Reserves space for extents of 1 MiB or more without changing the length. The result is
        // ignored because the writes allocate what they need anyway.
        if (e.length >= (1 << 20)) fallocate(tfd, FALLOC_FL_KEEP_SIZE, e.offset, e.length);
        int64_t pos = e.offset, remaining = e.length;
        while (remaining > 0) {
            size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(length)));
            ssize_t n = -1;
            if (g_tryCopyRange.load(std::memory_order_relaxed)) {
                // Explicit offsets keep the copy independent of the file position, which the
                // extent seeks on the same descriptor move about.
                loff_t in = pos, outp = pos;
                n = copy_file_range(sfd, &in, tfd, &outp, want, 0);
                if (n < 0 &&
                    (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
                    // Turns the in-kernel copy off for later files and other threads too. n stays
                    // negative, so this same step continues below with pread.
                    g_tryCopyRange = false;
                    n = -1;
                } else if (n < 0 && errno != EINTR) {
                    if (error)
                        *error = posix(errno, errno == ENOSPC || errno == EIO ? "MLFileWritePath" : "MLFileReadPath",
                                       errno == ENOSPC ? tp : sp);
                    return false;
                } else if (n < 0) {
                    // Interrupted before anything was copied: the same step is tried again from an
                    // unchanged pos.
                    continue;
                }
                if (n == 0) {
                    if (error) *error = posix(ENODATA, "MLFileReadPath", sp);
                    errno = ENODATA;
                    return false;
                }
            }
            if (n < 0) {
                do n = pread(sfd, buffer, want, pos);
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    if (error) *error = posix(errno, "MLFileReadPath", sp);
                    return false;
                }
                if (n == 0) {
                    // The source shrank while it was copied.
                    if (error) *error = posix(ENODATA, "MLFileReadPath", sp);
                    // A read of 0 bytes sets no errno, so it is set here for code that looks at
                    // errno instead of error.
                    errno = ENODATA;
                    return false;
                }
                ssize_t w = 0;
                // pwrite may take less than asked; w counts what is written and shifts both the
                // buffer and the file offset.
                while (w < n) {
                    ssize_t k = pwrite(tfd, buffer + w, static_cast<size_t>(n - w), pos + w);
                    if (k < 0) {
                        if (errno == EINTR) continue;
                        if (error) *error = posix(errno, "MLFileWritePath", tp);
                        return false;
                    }
                    w += k;
                }
            }
            pos += n;
            remaining -= n;
            done += n;
            dataDone += n;
            // Block counts are rounded down. Two steps of 300 bytes each report 0 blocks, but the
            // running total, computed from 600 bytes, reports 1.
            if (handler) handler(size, blocks, n, n / 512, done, dataDone / 512);
        }
        end = pos;
    }
    if (!sparse && end != size && ftruncate(tfd, size) != 0) {
        if (error) *error = posix(errno, "MLFileWritePath", tp);
        return false;
    }
    // Has to follow the writes, since it compares the blocks the target has now with those the
    // source had at the start.
    if (sparse) punchHoles(sfd, tfd, size, blocks);
    posix_fadvise(sfd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

bool CopyFile::copyDataExtentsFromFilePath(const std::string& sp, const std::string& tp, char* buffer, size_t length,
                                           bool ignoreSparse, MLError* error, const CopyHandler& handler) {
    int sfd = open(sp.c_str(), O_RDONLY | O_CLOEXEC);
    if (sfd < 0) {
        if (error) *error = posix(errno, "MLFileOpenReadPath", sp);
        return false;
    }
    // O_TRUNC provides the empty target that copyDataExtents expects, and O_NOFOLLOW makes the
    // open fail if the last component is a symbolic link, so a link's destination is not
    // overwritten.
    int tfd = open(tp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tfd < 0) {
        int e = errno;
        close(sfd);
        if (error) *error = posix(e, "MLFileOpenWritePath", tp);
        errno = e;
        return false;
    }
    bool ok = copyDataExtents(sfd, tfd, sp, tp, buffer, length, ignoreSparse, error, handler);
    // close may change errno, so the value left by the copy is kept and restored.
    int e = errno;
    close(sfd);
    close(tfd);
    errno = e;
    return ok;
}

}  // namespace mlcopy
