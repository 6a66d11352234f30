/*
 * Decides whether a user id may use the snapshot service. Root passes without a look at the list;
 * for another id the list is opened, its owner and mode are checked, and its lines are trimmed and
 * matched one by one until one fits. A list that can't be opened or fails the check admits nobody
 * but root.
 */
#include "snapshots/AllowedUsers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/Config.h"

namespace snapshots {

namespace {

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool lineNames(const std::string& line, uid_t uid) {
    if (line.empty() || line.front() == '#') return false;
    uid_t number = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
    // A line that is a number from end to end is compared as an id and never looked up as a name:
    // "501" means id 501, while "501x" goes on to the name lookup.
    if (ec == std::errc() && end == line.data() + line.size()) return number == uid;
    std::vector<char> buffer(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (::getpwnam_r(line.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    return found->pw_uid == uid;
}

}  // namespace

std::filesystem::path allowedUsersFile() {
    const auto& cfg = platform::Config::shared();
    if (cfg.isSetuid()) return kAllowedUsersFile;
    std::string configured = cfg.string("AllowedUsersFile");
    return configured.empty() ? std::filesystem::path(kAllowedUsersFile) : std::filesystem::path(configured);
}

bool isAllowedPeer(uid_t uid, const std::filesystem::path& list) {
    if (uid == 0) return true;
    int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The check runs on the open descriptor, not the path, so the file judged is the file read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        return false;
    }
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 20)) text.append(chunk, size_t(n));
    ::close(fd);
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = trimmed(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (lineNames(line, uid)) return true;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return false;
}

}  // namespace snapshots
