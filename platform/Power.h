#pragma once
// Keeping the system from idle sleep while work runs: a logind inhibitor
// ("idle:sleep", mode "block") taken over the system bus and held by its
// descriptor; releasing the assertion closes the descriptor, which ends the
// inhibitor. Where no system bus or no logind answers, the assertion is a
// logged no-op: the work runs the same, the system may only sleep.
//
//   auto a = platform::Power::preventIdleSleep("Active Scheduled Copies");
//   ...                                   // while `a` lives, logind blocks idle sleep
//   a.release();                          // or let it go out of scope
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/UniqueFd.h"

namespace platform {

class Power {
public:
    class Assertion {
    public:
        Assertion() = default;
        Assertion(Assertion&& o) noexcept : fd_(std::move(o.fd_)), active_(std::exchange(o.active_, false)) {}
        Assertion& operator=(Assertion&& o) noexcept;
        Assertion(const Assertion&) = delete;
        Assertion& operator=(const Assertion&) = delete;

        // Held (inhibitor or no-op) until released.
        bool isActive() const { return active_; }
        // True when logind granted an inhibitor that this assertion holds.
        bool holdsInhibitor() const { return bool(fd_); }
        void release();

    private:
        friend class Power;
        UniqueFd fd_;  // closing it ends the inhibitor
        bool active_ = false;
    };

    // `why` is the reason logind shows; `who` the program.
    static Assertion preventIdleSleep(std::string_view why, std::string_view who = "Mirrorlark");

    // logind's answer to one of its questions of this user ("CanSuspend",
    // "CanPowerOff"): "yes", "no", "challenge" (only with an administrator's
    // consent) or "na"; none where no system bus or no logind answers.
    static std::optional<std::string> logindCan(std::string_view method);
};

}  // namespace platform
