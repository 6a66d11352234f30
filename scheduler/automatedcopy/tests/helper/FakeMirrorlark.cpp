// A stand-in for the application on a private session bus: it serves the
// scripting interface (the adaptor generated from the same XML as the
// controller's proxy) and answers from a script, recording every call. With
// "--notifications RECORD" it is a notification server instead, recording
// every notification it takes.
//
// Script (a plist named by MLFAKE_SCRIPT), every key optional:
//   Status           array of codes ("Busy", "Done", ...) answered in turn, the last one repeated
//   CurrentSettings  the path answered for currentSettingsDocument (absent: NoSuchObject)
//   JobStatus        RunUsingSettings writes the package's .scheduledJobProperties with this MLExitStatus
//   Fail             member name -> [error name, message]: that call fails so
//   ExitOn           member name: the process ends (status 3) when that call comes, without a reply
// The record (MLFAKE_RECORD) gets one line per event: "launched ARGS...", then
// "MEMBER ARGS..." for each call.
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Plist.h"
#include "scheduler/automatedcopy/MirrorlarkApplicationAdaptor.h"

namespace {

namespace plist = platform::plist;

std::string g_record;

void record(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::ofstream out(g_record, std::ios::app);
    out << line << "\n";
}

uint32_t code(const std::string& s) {
    std::string t = s;
    t.resize(4, ' ');
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

class FakeApplication : public sdbus::AdaptorInterfaces<com::fennik::Mirrorlark::Application_adaptor> {
public:
    FakeApplication(sdbus::IConnection& c, plist::Value script)
        : AdaptorInterfaces(c, "/com/fennik/Mirrorlark"), script_(std::move(script)) {
        registerAdaptor();
    }
    ~FakeApplication() { unregisterAdaptor(); }

private:
    // Records the call, then ends or fails as the script says.
    void call(const std::string& member, const std::string& args) {
        record(member + (args.empty() ? "" : " " + args));
        if (script_["ExitOn"].asString() == member) {
            std::fflush(nullptr);
            _exit(3);
        }
        if (const plist::Value* f = script_["Fail"].find(member); f && f->isArray() && f->asArray().size() == 2)
            throw sdbus::Error(f->asArray()[0].asString(), f->asArray()[1].asString());
    }

    void RunUsingSettings(const sdbus::Variant& settings, const bool& userInteraction) override {
        std::string path = settings.get<std::string>();
        call("RunUsingSettings", path + (userInteraction ? " true" : " false"));
        if (const plist::Value* s = script_.find("JobStatus")) {
            plist::Value props = plist::Dict{};
            props.set("MLExitStatus", s->asString());
            plist::writeFile(path + "/.scheduledJobProperties", props);
        }
    }
    void Open(const std::vector<std::string>& files) override {
        std::string all;
        for (const auto& f : files) all += (all.empty() ? "" : " ") + f;
        call("Open", all);
    }
    void Quit(const uint32_t& saving) override {
        char c[5] = {char(saving >> 24), char(saving >> 16), char(saving >> 8), char(saving), 0};
        call("Quit", std::string("'") + c + "'");
        // Quits once the reply is out.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::fflush(nullptr);
            _exit(0);
        }).detach();
    }
    void Eject(const sdbus::Variant& volume) override { call("Eject", volume.get<std::string>()); }
    void EjectSettingsVolume(const std::string& which) override { call("EjectSettingsVolume", which); }
    bool AlertWithTimeout(const std::string& m, const std::string&, const std::string&, const int32_t&) override {
        call("AlertWithTimeout", m);
        return true;
    }
    void MountDevice(const sdbus::Variant& device) override { call("MountDevice", device.get<std::string>()); }

    uint32_t appStatus() override {
        call("appStatus", "");
        const plist::Value& seq = script_["Status"];
        if (!seq.isArray() || seq.asArray().empty()) return code("Idle");
        const auto& a = seq.asArray();
        std::string s = a[std::min(next_, a.size() - 1)].asString();
        ++next_;
        return code(s);
    }
    std::string currentSettingsDocument() override {
        call("currentSettingsDocument", "");
        if (const plist::Value* p = script_.find("CurrentSettings")) return p->asString();
        throw sdbus::Error("com.fennik.Mirrorlark.Error.NoSuchObject", "No settings document is open.");
    }
    std::string name() override { return "Mirrorlark"; }
    std::string version() override { return "0"; }

    plist::Value script_;
    size_t next_ = 0;
};

int notificationServer(const std::string& recordPath) {
    g_record = recordPath;
    auto connection = sdbus::createSessionBusConnection("org.freedesktop.Notifications");
    auto object = sdbus::createObject(*connection, "/org/freedesktop/Notifications");
    uint32_t nextId = 1;
    object->registerMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([&](const std::string& app, const uint32_t&, const std::string& icon, const std::string& summary,
                           const std::string& body, const std::vector<std::string>&,
                           const std::map<std::string, sdbus::Variant>&, const int32_t&) {
            record(app + "\t" + icon + "\t" + summary + "\t" + body);
            return nextId++;
        });
    object->finishRegistration();
    record("ready");
    connection->enterEventLoop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--notifications") return notificationServer(argv[2]);
    const char* rec = std::getenv("MLFAKE_RECORD");
    g_record = rec ? rec : "/dev/null";
    std::string launched = "launched";
    for (int i = 1; i < argc; ++i) launched += std::string(" ") + argv[i];
    plist::Value script = plist::Dict{};
    if (const char* s = std::getenv("MLFAKE_SCRIPT")) {
        auto r = plist::readFile(s);
        if (r && r->isDict()) script = *r;
    }
    auto connection = sdbus::createSessionBusConnection();
    FakeApplication app(*connection, script);
    connection->requestName("com.fennik.Mirrorlark");
    record(launched);
    connection->enterEventLoop();
    return 0;
}
