#pragma once
// The error of the kernel process queries (argument area, process-group list),
// carrying the errno where the query failed in the system.
#include <cstdint>
#include <exception>
#include <string>

class KernelProcArgsError : public std::exception {
public:
    enum class Kind {
        procInfoError,       // the process record of one process cannot be read
        procGroupBuffError,  // the size of a process-group list cannot be read
        procGroupListError,  // the process-group list cannot be read
        argMaxError,         // the maximum argument size cannot be read
        procArgsError,       // the argument area of a process cannot be read
        decodeError,         // the argument area is not UTF-8
        invalidCountError,   // the argument count is 0
    };

    KernelProcArgsError(Kind kind, std::int32_t errnoValue = 0);

    Kind kind() const noexcept { return kind_; }
    // The errno of the failed query; 0 for decodeError and invalidCountError.
    std::int32_t errnoValue() const noexcept { return errno_; }
    // "procArgsError(3)", "decodeError".
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const KernelProcArgsError& o) const { return kind_ == o.kind_ && errno_ == o.errno_; }

private:
    Kind kind_;
    std::int32_t errno_;
    std::string description_;
};
