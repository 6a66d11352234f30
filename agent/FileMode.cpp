#include "agent/FileMode.h"

#include "agent/Sha256.h"
#include "platform/base/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace mlagent {
namespace {

int refuse(const char* word, const char* path, const std::string& why) {
    std::fprintf(stderr, "MLAgent refused to %s %s: %s\n", word, path, why.c_str());
    return 1;
}

// The 64 hexadecimal digits recorded in `path`, a regular file reached
// without a link; nothing when it is missing or holds anything else.
std::optional<std::string> recordedDigest(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    char text[80];
    ssize_t n = -1;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        do n = ::read(fd.get(), text, sizeof text);
        while (n < 0 && errno == EINTR);
    }
    fd.reset();
    if (n < 64) return std::nullopt;
    std::string digest(text, 64);
    std::string rest(text + 64, static_cast<std::size_t>(n) - 64);
    if (rest != "\n" && !rest.empty()) return std::nullopt;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return digest;
}

}  // namespace

bool isFileModeWord(const char* word) {
    return std::strcmp(word, kUnlockWord) == 0 || std::strcmp(word, kLockWord) == 0;
}

int fileModeVerb(const char* word, const char* path) {
    const bool unlock = std::strcmp(word, kUnlockWord) == 0;
    // Started through the setuid bit, the caller is not root: only a real root
    // (pkexec's, or root's own) changes the file.
    if (::getuid() != 0 || ::geteuid() != 0) return refuse(word, path, "only root may change the agent's mode");
    platform::UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        const int e = errno;
        return refuse(word, path, e == ELOOP ? "it is a symbolic link" : std::strerror(e));
    }
    const int fd = file.get();
    auto fail = [&](const std::string& why) { return refuse(word, path, why); };
    struct stat st {
    }, self{};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    // The running program's own file, wherever the path led when it started.
    if (::stat("/proc/self/exe", &self) != 0 || self.st_dev != st.st_dev || self.st_ino != st.st_ino)
        return fail("it is not this agent");
    if (!unlock) {
        // Dropping the bit is always safe; the owner stays.
        if (::fchmod(fd, 0755) != 0) return fail(std::strerror(errno));
        return 0;
    }
    if (st.st_uid != 0) return fail("it is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("it is writable by others than root");
    // A second name could be another user's hard link that outlives a lock.
    if (st.st_nlink != 1) return fail("it has more than one name");
    const auto recorded = recordedDigest(std::string(path) + kDigestSuffix);
    const auto actual = sha256OfDescriptor(fd);
    if (!recorded || !actual || *recorded != *actual) return fail("its content does not match the recorded digest");
    // Group root as well; the owner change comes first, as it clears set-id bits.
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 04755) != 0) return fail(std::strerror(errno));
    return 0;
}

}  // namespace mlagent
