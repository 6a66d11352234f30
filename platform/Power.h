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
#include <string>
#include <string_view>

namespace platform {

class Power {
public:
    class Assertion {
    public:
        Assertion() = default;
        ~Assertion() { release(); }
        Assertion(Assertion&& o) noexcept : fd_(o.fd_), active_(o.active_) { o.fd_ = -1, o.active_ = false; }
        Assertion& operator=(Assertion&& o) noexcept;
        Assertion(const Assertion&) = delete;
        Assertion& operator=(const Assertion&) = delete;

        // Held (inhibitor or no-op) until released.
        bool isActive() const { return active_; }
        // True when logind granted an inhibitor that this assertion holds.
        bool holdsInhibitor() const { return fd_ >= 0; }
        void release();

    private:
        friend class Power;
        int fd_ = -1;
        bool active_ = false;
    };

    // `why` is the reason logind shows; `who` the program.
    static Assertion preventIdleSleep(std::string_view why, std::string_view who = "Mirrorlark");
};

}  // namespace platform
