/*
 * Sends each message to one of two sinks, the platform log channel or the system log. makeLog
 * decides whether a Log gets a channel, and the five level methods all go through write, which
 * picks the sink.
 */
#include "foundation/Log.h"

#include "foundation/MLSystemVersion.h"

namespace {
bool unifiedLogAvailable() { return MLSystemVersion::currentSystemVersion().isSierraOrLater(); }
}  // namespace

Log LogFactory::makeLog(std::string_view group, std::string_view category) {
    std::string subsystem = "com.fennik.Mirrorlark." + std::string(group);
    if (!unifiedLogAvailable()) return Log(nullptr);
    return Log(std::make_shared<const platform::LogChannel>(std::move(subsystem), std::string(category)));
}

void Log::write(platform::LogLevel level, const char* prefix, std::string_view text) const {
    // The version is asked again at each write, so even a Log that holds a channel falls back when
    // the answer is below Sierra.
    if (osLog_ && unifiedLogAvailable()) {
        osLog_->write(level, text);
        return;
    }
    // Only this path adds the prefix; the channel receives the level separately.
    std::string line(prefix);
    line.append(text);
    platform::LogChannel::writeSystemLog(level, line);
}

void Log::default_(std::string_view text) const { write(platform::LogLevel::Default, "DEFAULT: ", text); }
void Log::debug(std::string_view text) const { write(platform::LogLevel::Debug, "DEBUG: ", text); }
void Log::info(std::string_view text) const { write(platform::LogLevel::Info, "INFO: ", text); }
void Log::error(std::string_view text) const { write(platform::LogLevel::Error, "ERROR: ", text); }
void Log::fault(std::string_view text) const { write(platform::LogLevel::Fault, "FAULT: ", text); }
