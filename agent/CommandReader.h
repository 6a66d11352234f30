#pragma once
// Reads the agent's commands from its standard input: each command is its text
// followed by one NUL byte, and the NUL ends the read that brings it (the client
// sends the next command only after the answer to this one).
#include <cstddef>
#include <string>

namespace mlagent {

inline constexpr std::size_t kCommandBufferSize = 2048;  // the NUL included
inline constexpr std::size_t kReadChunk = 512;

class CommandReader {
public:
    enum class Result {
        Command,     // `command` holds the text up to the first NUL
        TooLong,     // the command did not fit the buffer; all of it was read and dropped
        EndOfInput,  // the input ended or failed; a partial command is dropped
    };

    explicit CommandReader(int fd) : fd_(fd) {}
    Result next(std::string& command);

    // Reads once into the buffer, for the start-up line: at most 2047 bytes,
    // NUL-terminated. Answers the byte count, or -1 at end of input or failure.
    long readStartupLine(std::string& line);

private:
    long readSome(char* into, std::size_t size);

    int fd_;
    char buffer_[kCommandBufferSize];
};

}  // namespace mlagent
