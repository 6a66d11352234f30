// A scripting client for the tests: a process of its own on the session bus
// that reads one request a line from standard input and prints one answer a
// line, until its input ends.
//   status            -> "status Busy" (the four characters of appStatus)
//   document          -> "document PATH"
//   run SETTINGS UI   -> "ok" (UI: 0 or 1); "run-number 5 UI" sends a number as the settings
//   quit              -> "ok"
//   eject PATH | eject-number N | eject-settings WHICH | mount PATH | mount-number N
//   alert TIMEOUT DEFAULT ALTERNATE MESSAGE... -> "result true|false"
// A failed request answers "error NAME MESSAGE".
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

namespace {
constexpr const char* kService = "com.fennik.Mirrorlark";
constexpr const char* kPath = "/com/fennik/Mirrorlark";
constexpr const char* kInterface = "com.fennik.Mirrorlark.Application";

std::string code(uint32_t c) { return {char(c >> 24), char(c >> 16 & 0xff), char(c >> 8 & 0xff), char(c & 0xff)}; }
}  // namespace

int main() {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kService, kPath);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        try {
            if (verb == "status") {
                uint32_t s = proxy->getProperty("appStatus").onInterface(kInterface);
                std::cout << "status " << code(s) << std::endl;
            } else if (verb == "document") {
                std::string p = proxy->getProperty("currentSettingsDocument").onInterface(kInterface);
                std::cout << "document " << p << std::endl;
            } else if (verb == "run" || verb == "run-number") {
                std::string settings;
                int ui = 0;
                in >> settings >> ui;
                sdbus::Variant v =
                    verb == "run" ? sdbus::Variant(settings) : sdbus::Variant(int32_t(std::stoi(settings)));
                proxy->callMethod("RunUsingSettings")
                    .onInterface(kInterface)
                    .withTimeout(std::chrono::seconds(120))
                    .withArguments(v, ui != 0);
                std::cout << "ok" << std::endl;
            } else if (verb == "quit") {
                proxy->callMethod("Quit").onInterface(kInterface).withArguments(uint32_t(0x6e6f2020));
                std::cout << "ok" << std::endl;
            } else if (verb == "eject" || verb == "eject-number" || verb == "mount" || verb == "mount-number") {
                std::string a;
                in >> a;
                sdbus::Variant v =
                    verb.ends_with("-number") ? sdbus::Variant(int32_t(std::stoi(a))) : sdbus::Variant(a);
                proxy->callMethod(verb.starts_with("eject") ? "Eject" : "MountDevice")
                    .onInterface(kInterface)
                    .withArguments(v);
                std::cout << "ok" << std::endl;
            } else if (verb == "eject-settings") {
                std::string which;
                in >> which;
                proxy->callMethod("EjectSettingsVolume").onInterface(kInterface).withArguments(which);
                std::cout << "ok" << std::endl;
            } else if (verb == "alert") {
                int timeout = 0;
                std::string def, alt, message;
                in >> timeout >> def >> alt;
                std::getline(in >> std::ws, message);
                if (def == "-") def.clear();
                if (alt == "-") alt.clear();
                bool confirmed = false;
                proxy->callMethod("AlertWithTimeout")
                    .onInterface(kInterface)
                    .withTimeout(std::chrono::seconds(120))
                    .withArguments(message, def, alt, int32_t(timeout))
                    .storeResultsTo(confirmed);
                std::cout << "result " << (confirmed ? "true" : "false") << std::endl;
            } else {
                std::cout << "error unknown-verb " << verb << std::endl;
            }
        } catch (const sdbus::Error& e) {
            std::cout << "error " << e.getName() << " " << e.getMessage() << std::endl;
        }
    }
    return 0;
}
