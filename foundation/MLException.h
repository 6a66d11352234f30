#pragma once
// A named exception of the object code: a fixed name (for example "MLRegexException")
// and a reason text. The application-wide handler reports both.
#include <stdexcept>
#include <string>

class MLException : public std::runtime_error {
public:
    MLException(std::string name, std::string reason)
        : std::runtime_error(reason), name_(std::move(name)), reason_(std::move(reason)) {}

    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string name_;
    std::string reason_;
};
