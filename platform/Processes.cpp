/*
 * Answers questions about a process by reading /proc afresh on each call, with nothing cached, so
 * two calls may see different states and the process may end between them. Its text files are read
 * through readProcFile, which refuses pids below 1 and turns a missing file into ESRCH. The text
 * then goes to one parser per format: splitNul for arguments and environment, parseStat for the
 * stat line, statusUid for owners. A stat or status text that does not parse gives EIO.
 */
#include "platform/Processes.h"

#include "platform/base/Posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace platform {

namespace {

MLError procError(int err, pid_t pid, const char* what) {
    return posixError(err, fmt::format("{} of process {}", what, pid));
}

// A /proc file of a missing process is ENOENT: it reads as "no such process".
int normalized(int err) { return err == ENOENT ? ESRCH : err; }

// A file about a process, its errors told as of that process.
std::expected<std::string, MLError> readOfProcess(const std::string& path, pid_t pid, const char* what) {
    auto data = readFile(path);
    if (!data) return std::unexpected(procError(normalized(static_cast<int>(data.error().code)), pid, what));
    return data;
}

std::expected<std::string, MLError> readProcFile(pid_t pid, const char* file, const char* what) {
    if (pid <= 0) return std::unexpected(procError(ESRCH, pid, what));
    return readOfProcess(fmt::format("/proc/{}/{}", pid, file), pid, what);
}

std::vector<std::string> splitNul(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    // Each string ends with a NUL, so the bytes a, NUL, NUL, b, NUL give "a", "" and "b": empty
    // arguments are kept and nothing extra follows the last NUL. A last string without its NUL
    // still counts.
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        out.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return out;
}

std::expected<ProcessStat, MLError> parseStat(pid_t pid, const std::string& data) {
    // "pid (comm) state ppid pgrp session ..." where comm may hold spaces and ')'.
    auto open = data.find('(');
    // The last ')' ends the name, as the fields after it hold none: "42 (a) b) S 1 ..." gives the
    // name "a) b" and the state S.
    auto close = data.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::unexpected(procError(EIO, pid, "status"));
    ProcessStat s;
    s.pid = pid;
    s.name = data.substr(open + 1, close - open - 1);
    const std::vector<std::string_view> f = splitFields(std::string_view(data).substr(close + 1));
    // f[0] is field 3 (state); starttime is field 22.
    if (f.size() < 20) return std::unexpected(procError(EIO, pid, "status"));
    s.state = f[0][0];
    s.parent = static_cast<pid_t>(std::strtol(std::string(f[1]).c_str(), nullptr, 10));
    s.processGroup = static_cast<pid_t>(std::strtol(std::string(f[2]).c_str(), nullptr, 10));
    s.session = static_cast<pid_t>(std::strtol(std::string(f[3]).c_str(), nullptr, 10));
    // Field n of the line sits at f[n - 3], so field 22 is f[19], the last index the size check
    // above allows for.
    s.startTicks = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
    return s;
}

// Picks one number from the "Uid:" line, whose columns are the real, effective, saved and file
// system user: for "Uid: 1000 0 0 0" column 0 gives 1000 and column 1 gives 0.
std::expected<uid_t, MLError> statusUid(pid_t pid, int column) {
    auto data = readProcFile(pid, "status", "owner");
    if (!data) return std::unexpected(data.error());
    for (const std::string& line : splitLines(*data)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        const std::vector<std::string_view> f = splitFields(std::string_view(line).substr(4));
        if (column < 0 || static_cast<size_t>(column) >= f.size()) break;
        return static_cast<uid_t>(std::strtoul(std::string(f[static_cast<size_t>(column)]).c_str(), nullptr, 10));
    }
    return std::unexpected(procError(EIO, pid, "owner"));
}

// A process caught in the middle of exec already shows its new executable, but its
// argument and environment areas are not laid out yet (both read empty). Such a
// state lasts microseconds: wait for it to pass. Zombies and kernel threads have no
// executable and are not waited for.
void letExecSettle(pid_t pid) {
    // At most 200 rounds of about a millisecond each, after which the caller reads whatever is
    // there. Each round reads stat again, as the process may end or finish its exec meanwhile.
    for (int i = 0; i < 200; ++i) {
        auto data = readProcFile(pid, "stat", "status");
        if (!data) return;
        auto close = data->rfind(')');
        if (close == std::string::npos) return;
        const std::vector<std::string_view> f = splitFields(std::string_view(*data).substr(close + 1));
        // Field 51 (env_end, 0 until exec has laid out the areas) is f[48]; where /proc
        // hides it, nothing can be told.
        if (f.size() < 49 || f[48] != "0") return;
        char buf[16];
        if (::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf) < 0) return;
        ::usleep(1000);
    }
}

std::expected<std::string, MLError> readSettled(pid_t pid, const char* file, const char* what) {
    auto data = readProcFile(pid, file, what);
    // Empty is also the lasting answer for zombies and kernel threads, so one more read follows
    // and its result is final, empty or not.
    if (data && data->empty()) {
        letExecSettle(pid);
        data = readProcFile(pid, file, what);
    }
    return data;
}

}  // namespace

std::expected<std::vector<std::string>, MLError> Processes::arguments(pid_t pid) {
    auto data = readSettled(pid, "cmdline", "arguments");
    if (!data) return std::unexpected(data.error());
    return splitNul(*data);
}

std::expected<std::map<std::string, std::string>, MLError> Processes::environment(pid_t pid) {
    auto data = readSettled(pid, "environ", "environment");
    if (!data) return std::unexpected(data.error());
    std::map<std::string, std::string> env;
    for (auto& kv : splitNul(*data)) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so "A=b=c" gives A the value "b=c". emplace keeps the
        // first of two strings with the same name, while environmentStrings() returns both.
        env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return env;
}

std::expected<std::vector<std::string>, MLError> Processes::environmentStrings(pid_t pid) {
    auto data = readSettled(pid, "environ", "environment");
    if (!data) return std::unexpected(data.error());
    return splitNul(*data);
}

std::expected<ProcessStat, MLError> Processes::stat(pid_t pid) {
    auto data = readProcFile(pid, "stat", "status");
    if (!data) return std::unexpected(data.error());
    return parseStat(pid, *data);
}

std::expected<pid_t, MLError> Processes::parent(pid_t pid) {
    auto s = stat(pid);
    if (!s) return std::unexpected(s.error());
    return s->parent;
}

std::expected<pid_t, MLError> Processes::processGroup(pid_t pid) {
    auto s = stat(pid);
    if (!s) return std::unexpected(s.error());
    return s->processGroup;
}

std::expected<std::vector<pid_t>, MLError> Processes::groupMembers(pid_t pgid) {
    if (pgid <= 0) return std::unexpected(procError(ESRCH, pgid, "group members"));
    std::vector<pid_t> members;
    for (pid_t p : all()) {
        // A process may end after all() listed it; its stat then fails and it is left out.
        auto s = stat(p);
        if (s && s->processGroup == pgid) members.push_back(p);
    }
    if (members.empty()) return std::unexpected(procError(ESRCH, pgid, "group members"));
    return members;
}

std::expected<std::chrono::system_clock::time_point, MLError> Processes::startTime(pid_t pid) {
    auto s = stat(pid);
    if (!s) return std::unexpected(s.error());
    auto procStat = readOfProcess("/proc/stat", pid, "boot time");
    if (!procStat) return std::unexpected(procStat.error());
    // The leading newline ties the match to the start of a line. The 7 below is the length of the
    // text searched for, so parsing begins at the number.
    auto at = procStat->find("\nbtime ");
    if (at == std::string::npos) return std::unexpected(procError(EIO, pid, "boot time"));
    long long boot = std::strtoll(procStat->c_str() + at + 7, nullptr, 10);
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    // Multiplying before dividing keeps the fractions of a second: 250 ticks at 100 per second
    // give 2,500,000 microseconds, 2.5 seconds after boot.
    auto sinceBoot = std::chrono::microseconds(
        static_cast<long long>(s->startTicks * 1'000'000ULL / static_cast<unsigned long long>(ticks)));
    return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
}

std::expected<std::filesystem::path, MLError> Processes::executablePath(pid_t pid) {
    if (pid <= 0) return std::unexpected(procError(ESRCH, pid, "executable"));
    std::string link = fmt::format("/proc/{}/exe", pid);
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) {
            // errno is saved before access() can change it. ENOENT stays when /proc still has the
            // process, which then has no executable; with the process gone it becomes ESRCH.
            int e = errno;
            // A zombie or kernel thread has no executable; tell apart a missing process.
            if (e != ENOENT || ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0) e = normalized(e);
            return std::unexpected(procError(e, pid, "executable"));
        }
        // readlink() cuts a long path off without an error and adds no NUL. A full buffer may
        // therefore mean a cut, so it is doubled and the link read again.
        if (static_cast<size_t>(n) < buf.size())
            return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

std::expected<uid_t, MLError> Processes::uid(pid_t pid) { return statusUid(pid, 0); }
std::expected<uid_t, MLError> Processes::effectiveUid(pid_t pid) { return statusUid(pid, 1); }

std::vector<pid_t> Processes::all() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // Takes names that are digits to the end; "self" or "meminfo" stop the parse early and are
        // passed over.
        if (end && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace platform
