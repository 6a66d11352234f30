#pragma once
// The names of a folder, read with getdents64 in large buffers.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace mlcopy {

// Items of one getdents64 buffer, "." and ".." left out.
template <class F>
bool forEachName(int fd, char* buf, size_t size, F&& f) {
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            f(nm);
        }
    }
}

// Every name of the folder open as `dirfd` (read through a descriptor of its
// own, so that `dirfd`'s position is left alone); false when it could not be
// read whole.
bool readNames(int dirfd, std::vector<std::string>& names);

}  // namespace mlcopy
