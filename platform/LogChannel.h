#pragma once
// The log sink every program writes its diagnostic messages through. A message
// carries a subsystem ("com.fennik.Mirrorlark.Utilities"), a category (as a rule the
// name of the type that logs) and a level. It goes to the systemd journal, with
// SUBSYSTEM and CATEGORY fields, when the journal runs; else to syslog when a
// system logger listens on /dev/log; and also to the platform configuration's
// LogFile when one is configured. Never to standard output or standard error:
// programs whose output is parsed must not carry log text.
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel { Default, Debug, Info, Error, Fault };

// "Default", "Debug", "Info", "Error", "Fault".
const char* logLevelName(LogLevel level);
// The syslog priority a level maps to (LOG_NOTICE, LOG_DEBUG, LOG_INFO, LOG_ERR, LOG_CRIT).
int logLevelPriority(LogLevel level);

class LogChannel {
public:
    LogChannel(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void write(LogLevel level, std::string_view message) const;
    void notice(std::string_view message) const { write(LogLevel::Default, message); }
    void debug(std::string_view message) const { write(LogLevel::Debug, message); }
    void info(std::string_view message) const { write(LogLevel::Info, message); }
    void error(std::string_view message) const { write(LogLevel::Error, message); }
    void fault(std::string_view message) const { write(LogLevel::Fault, message); }

    static void write(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message);
    // One plain line to the system log (no subsystem or category), for the
    // prefixed fallback form of logging; it reaches the LogFile as well.
    static void writeSystemLog(LogLevel level, std::string_view line);

    // Where messages go in this process right now.
    struct Sinks {
        bool journal = false;
        bool syslog = false;
        std::string logFile;  // empty: none configured
    };
    static Sinks sinks();

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform
