/*
 * Asks logind over a system bus connection that is opened for one call and closed again before the
 * method returns. An inhibitor outlives that connection because it hangs on a descriptor, which
 * the assertion takes over. A failed request for one is logged and leaves an assertion that is
 * active but holds no descriptor.
 */
#include "platform/Power.h"

#include "platform/LogChannel.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace {
const LogChannel& log() {
    static const LogChannel l("com.fennik.Mirrorlark.Utilities", "Power");
    return l;
}
}  // namespace

Power::Assertion& Power::Assertion::operator=(Assertion&& o) noexcept {
    if (this != &o) {
        fd_ = std::move(o.fd_);
        active_ = std::exchange(o.active_, false);
    }
    return *this;
}

void Power::Assertion::release() {
    fd_.reset();
    active_ = false;
}

Power::Assertion Power::preventIdleSleep(std::string_view why, std::string_view who) {
    Assertion a;
    // Set before anything can fail, so every return below hands back an active assertion, with or
    // without a descriptor.
    a.active_ = true;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        log().info("No system bus: idle sleep is not prevented (" + std::string(why) + ")");
        return a;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string whoText(who), whyText(why);
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &err, &reply, "ssss", "idle:sleep", whoText.c_str(), whyText.c_str(), "block");
    if (r < 0) {
        log().info(std::string("logind gave no inhibitor: idle sleep is not prevented (") +
                   (err.message ? err.message : "no answer") + ")");
    } else {
        int fd = -1;
        // The descriptor read from the reply belongs to the reply and is closed with it below, so
        // the assertion keeps a duplicate. Close-on-exec matters: a copy inherited by a started
        // program would hold the inhibitor after release().
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) a.fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!a.fd_) log().error("logind's inhibitor answer carried no descriptor");
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return a;
}

std::optional<std::string> Power::logindCan(std::string_view method) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string name(method);
    std::optional<std::string> answer;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           name.c_str(), &err, &reply, "") >= 0) {
        const char* text = nullptr;
        // The text points into the reply, so it is copied before the reply is freed.
        if (sd_bus_message_read(reply, "s", &text) >= 0 && text) answer = text;
    } else {
        log().debug("logind did not answer " + name + ": " + (err.message ? err.message : "no answer"));
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return answer;
}

}  // namespace platform
