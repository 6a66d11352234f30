/*
 * Turns POSIX calls into values, with failures carried as an MLError or a false or empty result
 * with errno set. Descriptors are held in UniqueFd, so an early return closes them. The file
 * functions build on one another: writeFileAtomically fills a temporary file through writeAll, and
 * ScopeExit unlinks it if a step fails before the rename. The text splitters touch no files.
 */
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/ScopeExit.h"

namespace platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // close may overwrite errno, and a destructor can run between a failed call and the code
        // that reads its error.
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) return true;
    // The member becomes -1 before close runs, so the destructor cannot close the same number
    // again even when close fails.
    return ::close(std::exchange(fd_, -1)) == 0;
}

MLError posixError(int err, const std::string& what) {
    std::string text = std::strerror(err);
    return MLError(kPOSIXErrorDomain, err, what.empty() ? text : what + ": " + text);
}

std::expected<std::string, MLError> readFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(posixError(errno, path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(posixError(errno, path.string()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(posixError(EISDIR, path.string()));
    std::string bytes;
    // The size is just a hint for the allocation: /proc files report 0 and a file can grow
    // meanwhile, so the loop below reads until read returns 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(posixError(errno, path.string()));
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    return bytes;
}

std::expected<void, MLError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                 AtomicWriteOptions options) {
    auto failure = [&](int e) { return std::unexpected(posixError(e, path.string())); };
    std::filesystem::path dir = path.parent_path();
    std::string folder = dir.empty() ? std::string(".") : dir.string();
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    std::string pattern = folder + "/." + path.filename().string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return failure(errno);
    ScopeExit removeTemporary([&] { ::unlink(name.data()); });

    struct stat old {
    }, parent{};
    // lstat does not follow a link, so a symlink at path is not S_ISREG, keeps nothing and is
    // itself replaced by the rename.
    bool keep = options.keepOwner && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                ::stat(folder.c_str(), &parent) == 0 && parent.st_uid == old.st_uid;
    // A failed fchown is fatal for root alone; another user goes on with a file that stays their
    // own.
    if (keep && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && ::geteuid() == 0)
        return failure(errno);
    // mkostemp creates the file as 0600. The mask drops set-id and sticky bits: an old 04755
    // becomes 0755.
    if (::fchmod(fd.get(), keep ? old.st_mode & 0777 : options.mode) != 0) return failure(errno);
    if (!writeAll(fd.get(), bytes)) return failure(errno);
    if (::fsync(fd.get()) != 0) return failure(errno);
    // Closed by hand before the rename, so an error reported this late still leaves the old file
    // in place.
    if (!fd.close()) return failure(errno);
    if (::rename(name.data(), path.c_str()) != 0) return failure(errno);
    removeTemporary.dismiss();
    // The rename itself reaches the disk with the folder.
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd) ::fsync(folderFd.get());
    return {};
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for callers that build an error
            // from it.
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    constexpr std::string_view kBlanks = " \t\n\r\v\f";
    size_t start = text.find_first_not_of(kBlanks);
    while (start != std::string_view::npos) {
        size_t end = text.find_first_of(kBlanks, start);
        // The fields are views into text, whose storage must outlive them.
        fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
    }
    return fields;
}

std::vector<std::string> splitLines(std::string_view text, CarriageReturn carriageReturn) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, stop - start);
        // A '\r' goes only when a '\n' followed it: "a\r\nb\r" gives "a" and "b\r".
        if (carriageReturn == CarriageReturn::drop && end != std::string_view::npos && !line.empty() &&
            line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

UniqueFd pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    errno = ENOSYS;
    return UniqueFd();
#endif
}

}  // namespace platform
