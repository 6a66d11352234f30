#include "platform/LogChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/Config.h"
#include "platform/base/UniqueFd.h"

extern char* program_invocation_short_name;

namespace platform {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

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
    return fmt::format("{}.{:06d}{}", std::string_view(buf, n), ts.tv_nsec / 1000, zone);
}

void appendToFile(const std::string& path, const std::string& line) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) return;
    // One write per line so that lines of several processes never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(fd.get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

std::once_flag syslogOpened;

void toSyslog(LogLevel level, const std::string& text) {
    std::call_once(syslogOpened, [] { openlog(program_invocation_short_name, LOG_PID, LOG_USER); });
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
        std::string sub(subsystem), cat(category);
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", logLevelPriority(level), "SUBSYSTEM=%s", sub.c_str(),
                        "CATEGORY=%s", cat.c_str(), "SYSLOG_IDENTIFIER=%s", program_invocation_short_name, nullptr);
    } else if (s.syslog) {
        toSyslog(level, fmt::format("[{}:{}] {}", subsystem, category, text));
    }
    if (!s.logFile.empty())
        appendToFile(s.logFile, fmt::format("{} {}[{}] <{}> [{}:{}] {}\n", timestamp(), program_invocation_short_name,
                                            ::getpid(), logLevelName(level), subsystem, category, text));
    errno = saved;
}

void LogChannel::writeSystemLog(LogLevel level, std::string_view line) {
    int saved = errno;
    Sinks s = sinks();
    std::string text(line);
    if (s.journal) {
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", logLevelPriority(level), "SYSLOG_IDENTIFIER=%s",
                        program_invocation_short_name, nullptr);
    } else if (s.syslog) {
        toSyslog(level, text);
    }
    if (!s.logFile.empty())
        appendToFile(s.logFile,
                     fmt::format("{} {}[{}] {}\n", timestamp(), program_invocation_short_name, ::getpid(), text));
    errno = saved;
}

}  // namespace platform
