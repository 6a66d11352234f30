/*
 * Reading builds a tree of wrappers by recursion, and writing walks the tree and creates each item
 * anew. Bits and dates are recorded on reading and applied only after an item's contents are
 * written. Saving over an existing item goes through writeReplacingPath, which writes the whole
 * tree under a temporary sibling name and then moves or swaps it into place. Errors carry the
 * POSIX code of the failing call, so callers save errno before any cleanup that could change it.
 */
#include "app/session/documents/FileWrapper.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {
MLError posixError(int err, const std::string& what, const fs::path& p) {
    return MLError("NSPOSIXErrorDomain", err, what + " " + p.string() + ": " + std::strerror(err));
}

// Gives up to 16 hex digits from a generator seeded once per process.
std::string uniqueSuffix() {
    static std::mt19937_64 rng(std::random_device{}());
    std::ostringstream s;
    s << std::hex << rng();
    return s.str();
}
}  // namespace

FileWrapper::Ptr FileWrapper::regularFile(std::string contents) {
    auto w = std::make_shared<FileWrapper>();
    w->kind_ = Kind::Regular;
    w->contents_ = std::move(contents);
    return w;
}

FileWrapper::Ptr FileWrapper::directory() {
    auto w = std::make_shared<FileWrapper>();
    w->kind_ = Kind::Directory;
    return w;
}

FileWrapper::Ptr FileWrapper::symbolicLink(fs::path destination) {
    auto w = std::make_shared<FileWrapper>();
    w->kind_ = Kind::SymbolicLink;
    w->link_ = std::move(destination);
    return w;
}

std::expected<FileWrapper::Ptr, MLError> FileWrapper::readFromPath(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a link becomes a SymbolicLink wrapper and a link to a
    // parent folder cannot cause endless recursion.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError(errno, "Unable to read", path));
    Ptr w;
    if (S_ISDIR(st.st_mode)) {
        w = directory();
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            auto child = readFromPath(it->path());
            // One unreadable child fails the whole read, so a folder is not handed back with
            // entries missing.
            if (!child) return std::unexpected(child.error());
            w->setWrapperForKey(*child, it->path().filename().string());
        }
        // The loop ends both at the last entry and on an error; only this check tells them apart.
        if (ec) return std::unexpected(posixError(ec.value(), "Unable to list", path));
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto dest = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(posixError(ec.value(), "Unable to read link", path));
        w = symbolicLink(dest);
    } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        // A stream need not set errno when it fails to open, so EIO stands in for zero.
        if (!in) return std::unexpected(posixError(errno ? errno : EIO, "Unable to open", path));
        std::ostringstream ss;
        ss << in.rdbuf();
        w = regularFile(ss.str());
    } else {
        return std::unexpected(posixError(ENOTSUP, "Unsupported file type at", path));
    }
    w->preferredFileName_ = path.filename().string();
    // Drops the file type bits: 0100644 becomes 0644.
    w->mode = st.st_mode & 07777;
    w->modificationTime = st.st_mtim;
    return w;
}

FileWrapper::Ptr FileWrapper::wrapperForKey(const std::string& name) const {
    if (!isDirectory()) return nullptr;
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

void FileWrapper::removeWrapperForKey(const std::string& name) {
    if (isDirectory()) children_.erase(name);
}

void FileWrapper::setWrapperForKey(Ptr wrapper, const std::string& name) {
    if (!isDirectory() || !wrapper) return;
    children_.erase(name);
    // The wrapper is shared, not copied, so other holders see the new name too.
    wrapper->setPreferredFileName(name);
    children_[name] = std::move(wrapper);
}

std::expected<void, MLError> FileWrapper::writeToPath(const fs::path& path) const {
    switch (kind_) {
        case Kind::Directory: {
            // The folder starts as 0700 and gets its final bits after its children are written; a
            // folder meant to be 0555 could not be filled otherwise.
            if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(posixError(errno, "Unable to create", path));
            for (const auto& [name, child] : children_) {
                // Such names would point at the folder itself, its parent or another level, so
                // these children are left out.
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
                if (auto r = child->writeToPath(path / name); !r) return r;
            }
            break;
        }
        case Kind::SymbolicLink:
            if (::symlink(link_.c_str(), path.c_str()) != 0)
                return std::unexpected(posixError(errno, "Unable to create link", path));
            // Returns before the chmod below, which would follow the link and change its target.
            return {};
        case Kind::Regular: {
            // O_EXCL makes the call fail when anything already has this name, so no existing file
            // is overwritten.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return std::unexpected(posixError(errno, "Unable to create", path));
            size_t off = 0;
            while (off < contents_.size()) {
                ssize_t n = ::write(fd, contents_.data() + off, contents_.size() - off);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    int e = errno;
                    ::close(fd);
                    return std::unexpected(posixError(e, "Unable to write", path));
                }
                // A write may take fewer bytes than asked; the loop goes on from the new offset.
                off += size_t(n);
            }
            if (::close(fd) != 0) return std::unexpected(posixError(errno, "Unable to write", path));
            break;
        }
    }
    // An explicit chmod makes the result independent of the process's file-creation mask.
    mode_t m = mode ? *mode : (isDirectory() ? 0755 : 0644);
    ::chmod(path.c_str(), m);
    // Dates come last, because adding children changes a folder's modification time.
    if (modificationTime) {
        struct timespec times[2] = {*modificationTime, *modificationTime};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

std::expected<void, MLError> FileWrapper::writeReplacingPath(const fs::path& path) const {
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    // The sibling lies in the same folder, so the rename normally stays within one file system;
    // "a.mlsp" is written as "./.a.mlsp.saving-" plus the suffix.
    fs::path fresh = parent / ("." + path.filename().string() + ".saving-" + uniqueSuffix());
    // On failure the partly written tree is removed, and the item at the path has not been
    // touched.
    if (auto r = writeToPath(fresh); !r) {
        std::error_code ec;
        fs::remove_all(fresh, ec);
        return r;
    }
    struct stat st {};
    // With lstat a link at the path counts as the item to replace, even when its target is gone.
    if (::lstat(path.c_str(), &st) != 0) {
        if (::rename(fresh.c_str(), path.c_str()) != 0) {
            int e = errno;
            std::error_code ec;
            fs::remove_all(fresh, ec);
            return std::unexpected(posixError(e, "Unable to move into place", path));
        }
    } else {
        // Swap both names at once, so that the path never names a half-written item.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            int e = errno;
            std::error_code ec;
            fs::remove_all(fresh, ec);
            return std::unexpected(posixError(e, "Unable to replace", path));
        }
        std::error_code ec;
        fs::remove_all(fresh, ec);  // now the old item
    }
    return {};
}
