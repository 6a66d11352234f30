#pragma once
// Small helpers of the trigger tests: dates written with their UTC offset,
// waiting for a condition, and the records of the fake controller.
#include "platform/base/Posix.h"
#include "scheduler/triggers/CrontabLine.h"
#include "tests/support/CronTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace triggertest {

using Date = CrontabLine::Date;

using FixedTimeZone = mltest::FixedZone;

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

// The fake controllers started so far, from the records they leave in
// `records`: pid → their arguments after the program.
inline std::map<pid_t, std::vector<std::string>> fakeControllerRecords(const std::filesystem::path& records) {
    std::map<pid_t, std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
        if (e.path().extension() == ".partial") continue;
        auto words = platform::splitLines(mltest::readFile(e.path()));
        if (!words.empty() && words.back().empty()) words.pop_back();
        if (!words.empty()) words.erase(words.begin());
        out[std::stoi(e.path().filename().string())] = words;
    }
    return out;
}

}  // namespace triggertest
