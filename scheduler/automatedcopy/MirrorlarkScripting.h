#pragma once
// The application's scripting interface as the controller sees it: the
// enumerations of its four-character codes and class names, and a thin proxy
// of the D-Bus interface the application serves (generated at build time from
// the interface's introspection XML, the bundle resource both sides share).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/automatedcopy/ControllerSupport.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace automatedcopy {

// Enumerations of four-character codes: built only from a raw value in the
// table; compared and hashed by that raw value.
enum class MirrorlarkEStatus : uint32_t {
    busy = fourCharCode("Busy"),
    done = fourCharCode("Done"),
    error = fourCharCode("Err "),
    idle = fourCharCode("Idle"),
};
enum class MirrorlarkSaveOptions : uint32_t {
    yes = fourCharCode("yes "),
    no = fourCharCode("no  "),
    ask = fourCharCode("ask "),
};
enum class MirrorlarkEAlT : uint32_t {
    critical = fourCharCode("criT"),
    informational = fourCharCode("infA"),
    warning = fourCharCode("warN"),
};
std::optional<MirrorlarkEStatus> mirrorlarkEStatus(uint32_t rawValue);
std::optional<MirrorlarkSaveOptions> mirrorlarkSaveOptions(uint32_t rawValue);
std::optional<MirrorlarkEAlT> mirrorlarkEAlT(uint32_t rawValue);

// Enumerations of scripting class names, matched exactly (case-sensitive).
enum class MirrorlarkScripting { application, diskVolume, document, settingsDocument, window };
enum class GrowlScripting { growlnotification, ruleresult, application };
std::optional<MirrorlarkScripting> mirrorlarkScripting(std::string_view rawValue);
std::optional<GrowlScripting> growlScripting(std::string_view rawValue);
std::string_view rawValue(MirrorlarkScripting v);
std::string_view rawValue(GrowlScripting v);

// The members of the interface the controller sends, with the class and id of
// the event each stands for in messages ("core:getd" for a property read).
enum class Member { status, currentSettings, runUsingSettings, ejectSettingsVolume, quitSaving, open };
struct EventCode {
    uint32_t eventClass;
    uint32_t eventID;
};
EventCode eventCodeOf(Member m);
// The D-Bus name of a member ("appStatus", "RunUsingSettings", ...).
std::string_view memberName(Member m);

// The application object on the session bus. Every call blocks until its reply
// and throws sdbus::Error when the call fails; which members the application
// serves is read once from its introspection data (`respondsTo`).
class MirrorlarkApplication {
public:
    static constexpr const char* kServiceName = "com.fennik.Mirrorlark";
    static constexpr const char* kObjectPath = "/com/fennik/Mirrorlark";
    // The run command's reply comes once the run has started or was refused:
    // after the application's wait for the volumes and its countdown, which
    // together outlast the bus's default time-out many times over.
    static constexpr std::chrono::seconds kRunTimeout{600};

    // A proxy over the connection; throws sdbus::Error when the application's
    // interface cannot be introspected.
    explicit MirrorlarkApplication(sdbus::IConnection& connection);
    ~MirrorlarkApplication();
    MirrorlarkApplication(const MirrorlarkApplication&) = delete;
    MirrorlarkApplication& operator=(const MirrorlarkApplication&) = delete;

    bool respondsTo(Member m) const;

    uint32_t status();
    std::string currentSettings();
    void runUsingSettings(const std::string& settingsPath, bool userInteraction);
    void ejectSettingsVolume(const std::string& which);
    void quitSaving(MirrorlarkSaveOptions saving);
    void open(const std::vector<std::string>& files);

    // The process that owns the application's name on the bus now.
    static std::optional<pid_t> serviceOwnerPid(sdbus::IConnection& connection);

private:
    class Generated;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<Generated> generated_;
    std::set<std::string> members_;
};

// The members of interface `interfaceName` (methods and properties) named in
// D-Bus introspection XML.
std::set<std::string> introspectedMembers(std::string_view xml, std::string_view interfaceName);

}  // namespace automatedcopy
