// A notification server for tests, on whatever session bus it is started
// with: it owns org.freedesktop.Notifications, answers Notify with ids 1, 2,
// ... and appends each notification to RECORD as one line of tab-separated
// fields (application, replaces id, icon, summary, body, actions, hints,
// timeout). Once it owns the name it writes the bus address to READY. It
// ends after COUNT notifications, or after SECONDS (30 unless given).
//
//   mlui_notification_server RECORD READY COUNT [SECONDS]
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The count of answered calls is also the last id given out, and the loop in main ends by it.
struct Server {
    std::string record;
    unsigned served = 0;
};

// Arguments must be read in the order of the signature susssasa{sv}i, and each container left
// before the next argument can be reached. A negative result is sent to the caller as an error.
int notify(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = static_cast<Server*>(data);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    std::string actions, hints;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return -EINVAL;
    for (const char* a = nullptr; sd_bus_message_read(m, "s", &a) > 0;)
        actions += std::string(actions.empty() ? "" : ",") + a;
    sd_bus_message_exit_container(m);
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return -EINVAL;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const char* contents = nullptr;
        // Looks at the type inside the variant without consuming it, to decide how to read it.
        sd_bus_message_peek_type(m, nullptr, &contents);
        std::string value;
        if (contents && std::string(contents) == "s") {
            sd_bus_message_enter_container(m, 'v', "s");
            const char* v = nullptr;
            sd_bus_message_read(m, "s", &v);
            value = v ? v : "";
            sd_bus_message_exit_container(m);
        } else {
            // A value that is not a string still has to be consumed before the entry can be left.
            // It is recorded as its key with nothing after the "=".
            sd_bus_message_skip(m, "v");
        }
        hints += std::string(hints.empty() ? "" : ",") + key + "=" + value;
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    int32_t timeout = 0;
    sd_bus_message_read(m, "i", &timeout);
    // The line is written and the file closed before the reply goes out, so a caller that has its
    // answer can already read the record.
    if (FILE* f = std::fopen(s->record.c_str(), "a")) {
        std::fprintf(f, "%s\t%u\t%s\t%s\t%s\t%s\t%s\t%d\n", app, replaces, icon, summary, body, actions.c_str(),
                     hints.c_str(), timeout);
        std::fclose(f);
    }
    return sd_bus_reply_method_return(m, "u", ++s->served);
}

// The signature here and the reads in notify have to change together. With no offset given, the
// handler's data pointer is the Server passed at registration.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: mlui_notification_server RECORD READY COUNT [SECONDS]\n");
        return 64;
    }
    Server server{argv[1]};
    const unsigned count = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The object is registered before the name is taken, so whoever sees the name can already call
    // Notify. With flags 0 the request fails if the name has an owner, instead of queueing for it.
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", kVtable,
                                 &server) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
        std::fprintf(stderr, "mlui_notification_server: no session bus\n");
        return 1;
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Written under another name and then renamed, so a test waiting for READY never finds it half
    // written.
    std::string ready = std::string(argv[2]) + ".new";
    if (FILE* f = std::fopen(ready.c_str(), "w")) {
        std::fprintf(f, "%s", address ? address : "");
        std::fclose(f);
        std::rename(ready.c_str(), argv[2]);
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(argc == 5 ? std::strtol(argv[4], nullptr, 10) : 30);
    while (server.served < count && std::chrono::steady_clock::now() < end) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // Waits only when nothing was left to process, and for at most 200000 microseconds, so the
        // deadline is checked again within about 0.2 seconds on an idle bus.
        if (r == 0) sd_bus_wait(bus, 200000);
    }
    // The loop ends as soon as the last call is counted, when its reply may still be queued;
    // flushing sends it before the process exits.
    sd_bus_flush(bus);
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}
