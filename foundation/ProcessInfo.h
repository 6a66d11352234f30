#pragma once
// Symbolic names and comments of system status codes, for error messages.
#include <cstdint>
#include <string>

class ProcessInfo {
public:
    ProcessInfo() = delete;

    // The symbolic name of a status code ("fnfErr"); an empty text when the code
    // has none. Positive codes are the system's errno values ("EACCES").
    static std::string macOSStatusErrorString(std::int32_t status);
    // The comment for a status code ("File not found"); an empty text when none.
    static std::string macOSStatusCommentString(std::int32_t status);
};
