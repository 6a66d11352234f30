/*
 * Delivers each log message to the system log and, when one is configured, to a log file as well.
 * Both writing functions ask sinks() where to go, then use the journal's socket if it exists, or
 * else syslog, and append a formatted line to the file. Failures to deliver are dropped silently,
 * and errno is put back at the end, so callers can log in the middle of error handling. The
 * journal socket and the syslog connection are set up once per process, while the file is opened
 * anew for every line.
 */
#include "platform/LogChannel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/Config.h"
#include "platform/base/Posix.h"
#include "platform/base/UniqueFd.h"

extern char* program_invocation_short_name;

namespace platform {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

// Uses stat rather than lstat so that a symbolic link to a socket counts, as /dev/log often is
// one.
bool isSocket(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char zone[16];
    strftime(zone, sizeof zone, "%z", &tm);
    // Nanoseconds are cut to microseconds and padded to six digits: 1234567 ns gives ".001234".
    return fmt::format("{}.{:06d}{}", std::string_view(buf, n), ts.tv_nsec / 1000, zone);
}

void appendToFile(const std::string& path, const std::string& line) {
    // O_APPEND puts each write at the current end of the file even when other processes write too,
    // and O_NOCTTY keeps a terminal given as the path from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) return;
    // One write per line so that lines of several processes never interleave.
    writeAll(fd.get(), line);
}

// A journal entry in the journal's own datagram form. The journal is spoken to
// directly rather than through libsystemd, so that programs which need nothing
// else of it (the copy engine above all) do not load it and the half dozen
// compression and crypto libraries it brings.
class JournalEntry {
public:
    // "NAME=value\n"; a value holding a newline goes as "NAME\n", its length in
    // 64-bit little-endian form, the value and "\n".
    void add(std::string_view name, std::string_view value) {
        data_ += name;
        if (value.find('\n') == std::string_view::npos) {
            data_ += '=';
        } else {
            data_ += '\n';
            uint64_t n = value.size();
            // Shifting fixes the byte order whatever the host's: a value of three bytes gives 3
            // followed by seven zero bytes.
            for (int i = 0; i < 8; ++i) data_ += static_cast<char>((n >> (8 * i)) & 0xff);
        }
        data_ += value;
        data_ += '\n';
    }

    // One datagram; an entry too large for one goes in a sealed memory file
    // whose descriptor the datagram carries, as the journal expects.
    void send() const {
        // Shared by all entries and left unconnected, each send naming the address, so a restarted
        // journal is reached again. If creation fails, the descriptor stays negative and later
        // entries are dropped too.
        static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
        auto* to = reinterpret_cast<const sockaddr*>(&address);
        socklen_t length = sizeof address;
        ssize_t sent;
        do {
            sent = ::sendto(fd, data_.data(), data_.size(), MSG_NOSIGNAL, to, length);
        } while (sent < 0 && errno == EINTR);
        // Only an entry too large for the socket goes on to the memory file; after any other error
        // it is given up.
        if (sent >= 0 || (errno != EMSGSIZE && errno != ENOBUFS)) return;

        // Sealing must be allowed at creation, or adding the seals below would fail.
        UniqueFd memory(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!memory || !writeAll(memory.get(), data_)) return;
        // Seals come after the data because F_SEAL_WRITE forbids further writing; they assure the
        // reader that the content can no longer change.
        if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return;
        int passed = memory.get();
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(to);
        message.msg_namelen = length;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // CMSG_FIRSTHDR reads the control pointer and length, so both must be set before it.
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof passed);
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
        // The message has no payload, only the descriptor. The kernel gives the receiver its own
        // reference, so `memory` may close its copy on return.
        while (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    }

private:
    std::string data_;
};

// Holds views only, so the strings must outlive the toJournal call.
struct Origin {
    std::string_view subsystem, category;
};

void toJournal(LogLevel level, std::string_view message, std::optional<Origin> origin) {
    JournalEntry e;
    e.add("MESSAGE", message);
    e.add("PRIORITY", std::to_string(logLevelPriority(level)));
    if (origin) {
        e.add("SUBSYSTEM", origin->subsystem);
        e.add("CATEGORY", origin->category);
    }
    e.add("SYSLOG_IDENTIFIER", program_invocation_short_name);
    e.send();
}

std::once_flag syslogOpened;

void toSyslog(LogLevel level, const std::string& text) {
    // openlog keeps the pointer it is given rather than a copy, so the name must last as long as
    // the process, as this one does.
    std::call_once(syslogOpened, [] { openlog(program_invocation_short_name, LOG_PID, LOG_USER); });
    // The fixed "%s" keeps percent signs in the message from being read as format directives.
    syslog(logLevelPriority(level), "%s", text.c_str());
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Default:
            return "Default";
        case LogLevel::Debug:
            return "Debug";
        case LogLevel::Info:
            return "Info";
        case LogLevel::Error:
            return "Error";
        case LogLevel::Fault:
            return "Fault";
    }
    return "Default";
}

// Gives the severity for both journal and syslog. Default maps to LOG_NOTICE and so ranks above
// Info, and a value outside the enumeration is treated as Default.
int logLevelPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Default:
            return LOG_NOTICE;
        case LogLevel::Debug:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Error:
            return LOG_ERR;
        case LogLevel::Fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

LogChannel::LogChannel(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void LogChannel::write(LogLevel level, std::string_view message) const { write(subsystem_, category_, level, message); }

// Checked anew for every message, so a journal that appears later is picked up. Syslog is used
// only without a journal, which keeps a message from being logged twice where the journal also
// serves /dev/log.
LogChannel::Sinks LogChannel::sinks() {
    Sinks s;
    s.journal = isSocket(kJournalSocket);
    s.syslog = !s.journal && isSocket(kSyslogSocket);
    if (auto f = Config::shared().logFile()) s.logFile = f->string();
    return s;
}

void LogChannel::write(std::string_view subsystem, std::string_view category, LogLevel level,
                       std::string_view message) {
    int saved = errno;  // logging never disturbs the caller's errno
    Sinks s = sinks();
    std::string text(message);
    if (s.journal) {
        toJournal(level, text, Origin{subsystem, category});
    } else if (s.syslog) {
        toSyslog(level, fmt::format("[{}:{}] {}", subsystem, category, text));
    }
    if (!s.logFile.empty())
        appendToFile(s.logFile, fmt::format("{} {}[{}] <{}> [{}:{}] {}\n", timestamp(), program_invocation_short_name,
                                            ::getpid(), logLevelName(level), subsystem, category, text));
    errno = saved;
}

// Logs a line as it stands, with no subsystem or category. The level only sets the priority in the
// journal or syslog and does not appear in the file.
void LogChannel::writeSystemLog(LogLevel level, std::string_view line) {
    int saved = errno;
    Sinks s = sinks();
    std::string text(line);
    if (s.journal) {
        toJournal(level, text, std::nullopt);
    } else if (s.syslog) {
        toSyslog(level, text);
    }
    if (!s.logFile.empty())
        appendToFile(s.logFile,
                     fmt::format("{} {}[{}] {}\n", timestamp(), program_invocation_short_name, ::getpid(), text));
    // Restored last, since even the socket checks in sinks() can change it.
    errno = saved;
}

}  // namespace platform
