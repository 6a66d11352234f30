#pragma once
// The report of an exception that nobody caught: the application catches
// every exception at the event-dispatch boundary and in main, reports it
// here and keeps running. The report goes to the log (group "Delegates",
// category "ExceptionHandler", error level), to the current run log (a new
// one is opened when none is) and to a crash report in the crash-report
// folder ("Mirrorlark_<date>.crash").
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct UnhandledException {
    std::string name;         // the named exception's name, else the C++ type
    std::string description;  // its reason
};

// What a caught exception is called and says.
UnhandledException describeException(const std::exception_ptr& exception);

// The frames a report lists: all of them when there are fewer than five,
// otherwise all but the first four (the reporting machinery's own).
std::vector<std::string> reportedFrames(const std::vector<std::string>& frames);

// Reports the exception with the calling thread's stack. Exceptions of the
// names "NSAccessibilityException" and "initWithCoder" are not reported
// (false). Returns the crash report written, if any.
std::optional<std::filesystem::path> reportUnhandledException(const UnhandledException& exception);
// The same with given frames and return addresses (tests).
std::optional<std::filesystem::path> reportUnhandledException(const UnhandledException& exception,
                                                              const std::vector<std::string>& frames,
                                                              const std::vector<void*>& addresses);
