/*
 * Decides whether a uid may use the root helpers by reading a text list from disk, and edits such
 * lists in memory. When the file fails its checks, readAllowedUsers() returns an empty list, so
 * isUserAllowed() then answers false for every uid. The check and both edit functions match
 * entries through names(), so a line that grants access is also one that removal takes out.
 * Nothing here writes the file: a caller edits the list and turns it into text with
 * allowedUsersText().
 */
#include "platform/AllowedUsers.h"

#include "platform/Config.h"
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform {
namespace {

bool ownedByRootAndLocked(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Returns an empty string when the uid has no passwd entry or its record does not fit the buffer;
// callers then go by the number alone.
std::string userName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return {};
}

// For uid 1000 named alice both "1000" and "alice" match. The number is compared as text, so
// "01000" does not.
bool names(const std::string& entry, uid_t uid, const std::string& name) {
    return entry == std::to_string(uid) || (!name.empty() && entry == name);
}

// The kernel sets AT_SECURE at exec, so it still tells after the process has dropped its effective
// uid and the two ids are equal again.
bool isSetuidProcess() { return ::getauxval(AT_SECURE) != 0 || ::getuid() != ::geteuid(); }

}  // namespace

std::filesystem::path allowedUsersFile() {
    if (isSetuidProcess()) return kAllowedUsersFile;
    // A test seam for callers that are not setuid: the configuration of a setuid
    // process never comes from its caller's environment, but the fixed file is
    // used there in any case.
    std::string configured = Config::shared().string("AllowedUsersFile");
    return configured.empty() ? std::filesystem::path(kAllowedUsersFile) : std::filesystem::path(configured);
}

std::vector<std::string> readAllowedUsers(const std::filesystem::path& file) {
    std::vector<std::string> users;
    // The folder counts as well, because whoever can write it could rename another file over the
    // list. A bare file name has an empty parent path, which means the current folder.
    struct stat folder {};
    if (::stat(file.parent_path().empty() ? "." : file.parent_path().c_str(), &folder) != 0 ||
        !S_ISDIR(folder.st_mode) || !ownedByRootAndLocked(folder))
        return users;
    // Opened without following a link and judged on the descriptor itself, so
    // that what is read is the very file that was checked.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which S_ISREG
    // then rejects.
    if (!fd) return users;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByRootAndLocked(st) || st.st_size > (1 << 20))
        return users;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    for (const std::string& entry : splitLines(text)) {
        std::string_view line = trim(entry);
        if (!line.empty()) users.emplace_back(line);
    }
    return users;
}

bool isUserAllowed(uid_t uid, const std::filesystem::path& file) {
    const std::string name = userName(uid);
    for (const auto& entry : readAllowedUsers(file))
        if (names(entry, uid, name)) return true;
    return false;
}

bool isUserAllowed(uid_t uid) { return isUserAllowed(uid, allowedUsersFile()); }

std::vector<std::string> withUserAllowed(std::vector<std::string> users, uid_t uid) {
    const std::string name = userName(uid);
    for (const auto& entry : users)
        if (names(entry, uid, name)) return users;
    users.push_back(name.empty() ? std::to_string(uid) : name);
    return users;
}

std::vector<std::string> withUserRemoved(std::vector<std::string> users, uid_t uid) {
    const std::string name = userName(uid);
    // Drops both spellings: for uid 1000 named alice, {"alice", "bob", "1000"} becomes {"bob"}.
    std::erase_if(users, [&](const std::string& entry) { return names(entry, uid, name); });
    return users;
}

std::string allowedUsersText(const std::vector<std::string>& users) {
    std::string text;
    for (const auto& entry : users) text += entry + "\n";
    return text;
}

}  // namespace platform
