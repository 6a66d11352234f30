#include "copyengine/item/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "copyengine/item/ItemFlags.h"
#include "copyengine/support/EngineIO.h"

namespace mlcopy {

char* threadBuffer() {
    thread_local std::unique_ptr<char, decltype(&free)> buf(nullptr, &free);
    if (!buf) {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, kBufferSize) != 0) fatalErr(errno ? errno : ENOMEM, false, "valloc");
        buf.reset(static_cast<char*>(p));
    }
    return buf.get();
}

int openSourceFile(int sdir, const char* name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(sdir, name, kFlags | O_NOATIME);
    // O_NOATIME needs the file's owner or CAP_FOWNER; without them the file still opens.
    if (fd < 0 && errno == EPERM) fd = openat(sdir, name, kFlags);
    if (fd < 0 && errno == EWOULDBLOCK) {
        // Someone holds a lease on it: wait for that, through a descriptor of
        // the very item whose type was checked, so nothing else can be opened.
        int pfd = openat(sdir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat pst {};
        errno = ENOENT;
        if (pfd >= 0 && fstat(pfd, &pst) == 0 && S_ISREG(pst.st_mode))
            fd = open(("/proc/self/fd/" + std::to_string(pfd)).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        int err = errno;
        if (pfd >= 0) close(pfd);
        errno = err;
    }
    if (fd < 0) {
        if (errno == ELOOP) errno = ENOENT;  // a symbolic link now
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    fcntl(fd, F_SETFL, O_RDONLY);  // no O_NONBLOCK from here on: reads wait like reads of a file
    return fd;
}

static std::string temporaryName() {
    static std::atomic<unsigned> serial{0};
    return ".mlcopy-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
}

int createNewFile(int tdir, NewFile& nf) {
    nf.tmpName.clear();
    nf.fd = openat(tdir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (nf.fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int i = 0; i < 100; ++i) {
        nf.tmpName = temporaryName();
        nf.fd = openat(tdir, nf.tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (nf.fd >= 0) return 0;
        if (errno != EEXIST) break;
    }
    int err = errno;
    nf.tmpName.clear();
    return err;
}

void discardNewFile(int tdir, NewFile& nf) {
    if (nf.fd >= 0) close(nf.fd);
    nf.fd = -1;
    if (!nf.tmpName.empty()) unlinkat(tdir, nf.tmpName.c_str(), 0);
    nf.tmpName.clear();
}

bool placeNewFile(int tdir, NewFile& nf, const char* name) {
    if (nf.tmpName.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(nf.fd);
        // Nothing there: the unnamed file gets its name in one step.
        if (linkat(AT_FDCWD, self.c_str(), tdir, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
        for (int i = 0;; ++i) {
            nf.tmpName = temporaryName();
            if (linkat(AT_FDCWD, self.c_str(), tdir, nf.tmpName.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || i == 100) {
                nf.tmpName.clear();
                return false;
            }
        }
    }
    int rc = renameat(tdir, nf.tmpName.c_str(), tdir, name);
    if (rc != 0 && errno == EPERM) {
        // The old copy is immutable or append-only, which forbids replacing it.
        int fd = openForFlags(tdir, name);
        if (fd >= 0) {
            if (clearLocked(fd)) rc = renameat(tdir, nf.tmpName.c_str(), tdir, name);
            close(fd);
        }
        if (rc != 0) errno = EPERM;
    }
    int err = errno;
    if (rc != 0) unlinkat(tdir, nf.tmpName.c_str(), 0);
    nf.tmpName.clear();
    errno = err;
    return rc == 0;
}

}  // namespace mlcopy
