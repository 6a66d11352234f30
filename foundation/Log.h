#pragma once
// The one way the programs write diagnostic messages: a Log bound to one
// subsystem ("com.fennik.Mirrorlark." + group) and one category (as a rule the
// name of the type that logs), obtained from LogFactory.
//
//   static const Log& log() { static const Log l = LogFactory::utility("CommandProcessor"); return l; }
//   log().error(fmt::format("Unable to ... {}", x));
//
// From release 10.12 of the answered system version on, every message is one
// entry of the platform log sink at its level, with subsystem and category;
// below it, one system-log line with the level's prefix ("INFO: " + text).
// The text is always written literally. Immutable; usable from any thread.
#include <memory>
#include <string>
#include <string_view>

#include "platform/LogChannel.h"

class Log {
public:
    Log() = delete;

    // The five levels, in this order: default, debug, info, error, fault.
    void default_(std::string_view text) const;
    void debug(std::string_view text) const;
    void info(std::string_view text) const;
    void error(std::string_view text) const;
    void fault(std::string_view text) const;

    // The handle of the platform log (subsystem and category); null when the Log
    // was made on a system earlier than 10.12.
    const platform::LogChannel* osLog() const { return osLog_.get(); }

private:
    friend class LogFactory;
    explicit Log(std::shared_ptr<const platform::LogChannel> osLog) : osLog_(std::move(osLog)) {}
    void write(platform::LogLevel level, const char* prefix, std::string_view text) const;

    std::shared_ptr<const platform::LogChannel> osLog_;
};

class LogFactory {
public:
    LogFactory() = delete;

    // "com.fennik.Mirrorlark." + group, with the category unchanged. Every call
    // makes a new Log; callers that log often keep it (a function-local static).
    static Log makeLog(std::string_view group, std::string_view category);

    static Log setting(std::string_view category) { return makeLog("Settings", category); }
    static Log utility(std::string_view category) { return makeLog("Utilities", category); }
    static Log volume(std::string_view category) { return makeLog("Volumes", category); }
    static Log delegate(std::string_view category) { return makeLog("Delegates", category); }
    static Log view(std::string_view category) { return makeLog("Views", category); }
    static Log vc(std::string_view category) { return makeLog("ViewControllers", category); }
    static Log helper(std::string_view category) { return makeLog("Helpers", category); }
    static Log extension(std::string_view category) { return makeLog("Extensions", category); }
};
