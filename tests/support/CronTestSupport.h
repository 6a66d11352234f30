#pragma once
// Tests of schedules: a fixed time zone for a test's life, and a user of its
// own whose crontab a test may fill through the real crontab program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"

namespace mltest {

// Sets TZ for the test's life.
class FixedZone {
public:
    explicit FixedZone(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// A user of its own for one test, with no crontab at first; removed afterwards.
class CronUser {
public:
    CronUser() {
        std::random_device rd;
        name_ = "mlcron" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000);
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto r = run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name_});
            if (r.status == 0) {
                made_ = true;
                break;
            }
            // Another test may hold the password file's lock for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rd() % 200));
        }
    }
    ~CronUser() {
        if (!made_) return;
        run({"crontab", "-u", name_, "-r"});
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (run({"userdel", name_}).status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    void install(const std::string& text) const {
        auto r = run({"crontab", "-u", name_, "-"}, text);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string text() const { return run({"crontab", "-u", name_, "-l"}).out; }
    bool hasCrontab() const { return run({"crontab", "-u", name_, "-l"}).status == 0; }

private:
    std::string name_;
    bool made_ = false;
};

}  // namespace mltest

// Root, crontab and useradd, and a fresh user `u`; skips the test without them.
#define ML_REQUIRE_CRON_USER(u)                                                                                    \
    ML_REQUIRE_ROOT();                                                                                             \
    if (!mltest::haveTool("crontab") || !mltest::haveTool("useradd")) GTEST_SKIP() << "needs crontab and useradd"; \
    mltest::CronUser u;                                                                                            \
    ASSERT_TRUE(u.made()) << "could not create a test user"
