/*
 * Notes a variable's current value before each change and plays the notes back on destruction,
 * whether the change came from the constructor's list or a later set.
 */
#pragma once
// Sets environment variables for one test and puts the old values back after.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mltest {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) set(name, value);
    }
    // An empty optional unsets the variable, while an empty string sets it to nothing.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        // Goes backwards for names set twice: after A, B, C the notes hold A and B, and A must be
        // restored last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace mltest
