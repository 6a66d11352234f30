/*
 * Turns the application's raw codes and class names into enumerations and back, and wraps its
 * D-Bus interface in blocking calls. Building the proxy object introspects the application once
 * and keeps the member names found; respondsTo answers from that set, so a caller can ask before
 * it calls. Most calls go through the generated proxy, while the run command is assembled by hand
 * on the same underlying proxy to carry its own time-out. Failed calls leave as sdbus::Error,
 * except in serviceOwnerPid, which turns them into an empty result.
 */
#include "scheduler/automatedcopy/MirrorlarkScripting.h"

#include <sdbus-c++/sdbus-c++.h>

#include "scheduler/automatedcopy/MirrorlarkApplicationProxy.h"

namespace automatedcopy {

namespace {
// Only a listed case is cast back, so an unknown number gives nothing instead of an enum value
// that no switch expects. A new enumerator must also go into its caller's table, or its code is
// refused.
template <class E, size_t N>
std::optional<E> fromRaw(uint32_t raw, const E (&cases)[N]) {
    for (E e : cases)
        if (static_cast<uint32_t>(e) == raw) return e;
    return std::nullopt;
}

// The position in a table is the enumerator's value: index 1, "disk volume", is diskVolume.
// Reordering one side alone breaks the conversion in both directions without a compile error.
constexpr std::string_view kMirrorlarkClassNames[] = {"application", "disk volume", "document", "settings document",
                                                      "window"};
constexpr std::string_view kGrowlClassNames[] = {"GrowlNotification", "RuleResult", "application"};

constexpr const char* kInterfaceName = "com.fennik.Mirrorlark.Application";
}  // namespace

std::optional<MirrorlarkEStatus> mirrorlarkEStatus(uint32_t raw) {
    static constexpr MirrorlarkEStatus all[] = {MirrorlarkEStatus::busy, MirrorlarkEStatus::done,
                                                MirrorlarkEStatus::error, MirrorlarkEStatus::idle};
    return fromRaw(raw, all);
}
std::optional<MirrorlarkSaveOptions> mirrorlarkSaveOptions(uint32_t raw) {
    static constexpr MirrorlarkSaveOptions all[] = {MirrorlarkSaveOptions::yes, MirrorlarkSaveOptions::no,
                                                    MirrorlarkSaveOptions::ask};
    return fromRaw(raw, all);
}
std::optional<MirrorlarkEAlT> mirrorlarkEAlT(uint32_t raw) {
    static constexpr MirrorlarkEAlT all[] = {MirrorlarkEAlT::critical, MirrorlarkEAlT::informational,
                                             MirrorlarkEAlT::warning};
    return fromRaw(raw, all);
}

std::optional<MirrorlarkScripting> mirrorlarkScripting(std::string_view raw) {
    for (size_t i = 0; i < std::size(kMirrorlarkClassNames); ++i)
        if (kMirrorlarkClassNames[i] == raw) return static_cast<MirrorlarkScripting>(i);
    return std::nullopt;
}
std::optional<GrowlScripting> growlScripting(std::string_view raw) {
    for (size_t i = 0; i < std::size(kGrowlClassNames); ++i)
        if (kGrowlClassNames[i] == raw) return static_cast<GrowlScripting>(i);
    return std::nullopt;
}
// Indexes the table without a bounds check, so the value must be a declared enumerator.
std::string_view rawValue(MirrorlarkScripting v) { return kMirrorlarkClassNames[static_cast<size_t>(v)]; }
std::string_view rawValue(GrowlScripting v) { return kGrowlClassNames[static_cast<size_t>(v)]; }

EventCode eventCodeOf(Member m) {
    switch (m) {
        case Member::status:
        // Both property reads share one code, so the event code alone cannot tell which property
        // was read.
        case Member::currentSettings:
            return {fourCharCode("core"), fourCharCode("getd")};
        case Member::runUsingSettings:
            return {fourCharCode("MLrk"), fourCharCode("run ")};
        case Member::ejectSettingsVolume:
            return {fourCharCode("MLrk"), fourCharCode("ejct")};
        case Member::quitSaving:
            return {fourCharCode("aevt"), fourCharCode("quit")};
        case Member::open:
            return {fourCharCode("aevt"), fourCharCode("odoc")};
    }
    // Reached only by a value outside the enumeration. Without a default label the compiler can
    // warn when a new member has no case.
    return {0, 0};
}

std::string_view memberName(Member m) {
    switch (m) {
        case Member::status:
            return "appStatus";
        case Member::currentSettings:
            return "currentSettingsDocument";
        case Member::runUsingSettings:
            return "RunUsingSettings";
        case Member::ejectSettingsVolume:
            return "EjectSettingsVolume";
        case Member::quitSaving:
            return "Quit";
        case Member::open:
            return "Open";
    }
    return {};
}

// Searches the text instead of parsing XML, so it finds a tag only when name is the first
// attribute, in double quotes: <method name="Quit"> adds Quit. An interface that is not in the
// text gives an empty set, and respondsTo is then false for every member.
std::set<std::string> introspectedMembers(std::string_view xml, std::string_view interfaceName) {
    std::set<std::string> members;
    // The closing quote is part of the search, so a longer interface name that begins the same way
    // does not match.
    std::string opening = "<interface name=\"" + std::string(interfaceName) + "\"";
    auto begin = xml.find(opening);
    if (begin == std::string_view::npos) return members;
    auto end = xml.find("</interface>", begin);
    // Cutting at the end tag keeps the members of later interfaces out of the set; without an end
    // tag the rest of the text is searched.
    std::string_view body = xml.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    for (std::string_view tag : {"<method name=\"", "<property name=\""}) {
        for (auto at = body.find(tag); at != std::string_view::npos; at = body.find(tag, at + 1)) {
            auto nameStart = at + tag.size();
            auto nameEnd = body.find('"', nameStart);
            if (nameEnd == std::string_view::npos) break;
            members.emplace(body.substr(nameStart, nameEnd - nameStart));
        }
    }
    return members;
}

// Defined here so that the generated header stays out of the class's own header. It works on a
// borrowed proxy, which has to outlive it.
class MirrorlarkApplication::Generated : public com::fennik::Mirrorlark::Application_proxy {
public:
    explicit Generated(sdbus::IProxy& proxy) : Application_proxy(proxy) {}
};

// proxy_ must stay declared before generated_: it is then built before it is dereferenced here,
// and destroyed after the object that refers to it.
MirrorlarkApplication::MirrorlarkApplication(sdbus::IConnection& connection)
    : proxy_(sdbus::createProxy(connection, kServiceName, kObjectPath)),
      generated_(std::make_unique<Generated>(*proxy_)) {
    std::string xml;
    // An error thrown here leaves the constructor, so no object exists without its member set.
    proxy_->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);
    members_ = introspectedMembers(xml, kInterfaceName);
}

// Defaulted here because deleting generated_ needs the complete type.
MirrorlarkApplication::~MirrorlarkApplication() = default;

bool MirrorlarkApplication::respondsTo(Member m) const { return members_.count(std::string(memberName(m))) > 0; }

uint32_t MirrorlarkApplication::status() { return generated_->appStatus(); }
std::string MirrorlarkApplication::currentSettings() { return generated_->currentSettingsDocument(); }

// The path travels as a D-Bus variant, not a plain string, and has to match the signature the
// application serves. As no result is stored, the call is made when the temporary invoker is
// destroyed at the end of the statement, and it still waits for the reply.
void MirrorlarkApplication::runUsingSettings(const std::string& settingsPath, bool userInteraction) {
    proxy_->callMethod("RunUsingSettings")
        .onInterface(kInterfaceName)
        .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kRunTimeout))
        .withArguments(sdbus::Variant(settingsPath), userInteraction);
}

void MirrorlarkApplication::ejectSettingsVolume(const std::string& which) { generated_->EjectSettingsVolume(which); }
void MirrorlarkApplication::quitSaving(MirrorlarkSaveOptions saving) {
    generated_->Quit(static_cast<uint32_t>(saving));
}
void MirrorlarkApplication::open(const std::vector<std::string>& files) { generated_->Open(files); }

// Asks the bus daemon, not the application, so it needs no introspection. A name without an owner
// is answered with an error and gives nothing, as does any other D-Bus failure.
std::optional<pid_t> MirrorlarkApplication::serviceOwnerPid(sdbus::IConnection& connection) {
    try {
        auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        // The reply is an unsigned 32-bit number and is read by the variable's type, hence the
        // cast to pid_t only afterwards.
        uint32_t pid = 0;
        bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kServiceName))
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

}  // namespace automatedcopy
