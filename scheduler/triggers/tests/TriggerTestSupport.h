#pragma once
// Small helpers of the trigger tests: a fixed time zone while a test runs,
// dates written with their UTC offset, a user of its own whose crontab a test
// may fill, and waiting for a condition.
#include "scheduler/triggers/CrontabLine.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace triggertest {

using Date = CrontabLine::Date;

// TZ set for the life of the object, restored after.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// "2024-03-30 22:45:10 +0100": the instant, whatever the zone.
inline Date at(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_TRUE(rest && rest[0] == ' ') << text;
    int sign = rest[1] == '-' ? -1 : 1;
    int hours = std::atoi(std::string(rest + 2, 2).c_str()), minutes = std::atoi(rest + 4);
    std::time_t t = timegm(&tm) - sign * (hours * 3600 + minutes * 60);
    return Date(std::chrono::seconds(t));
}

// The instant as local wall time with its offset, in the form `at` reads.
inline std::string text(Date date) {
    std::time_t t = date.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

inline std::string text(const std::optional<Date>& date) { return date ? text(*date) : "none"; }

// Waits up to `limit` for `done`.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A user of its own with no crontab at first; removed afterwards.
class CronUser {
public:
    CronUser() {
        std::random_device rd;
        name_ = "mltrig" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000);
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (mltest::run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name_}).status == 0) {
                made_ = true;
                break;
            }
            // Another test may hold the password file's lock for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rd() % 200));
        }
    }
    ~CronUser() {
        if (!made_) return;
        mltest::run({"crontab", "-u", name_, "-r"});
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (mltest::run({"userdel", name_}).status == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    void install(const std::string& text) const {
        auto r = mltest::run({"crontab", "-u", name_, "-"}, text);
        ASSERT_EQ(r.status, 0) << r.err;
    }

private:
    std::string name_;
    bool made_ = false;
};

}  // namespace triggertest
