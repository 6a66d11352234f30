#pragma once
// Reads the agent's commands from its standard input: each command is its text
// followed by one NUL byte, and the NUL ends the read that brings it (the client
// sends the next command only after the answer to this one). A NUL inside a
// command would make two of one; such a command is refused whole. A NUL that
// ends a full 512-byte piece looks like a command's end, so more input that
// follows such a piece at once is taken as the rest of the same command.
#include <cstddef>
#include <string>

namespace mlagent {

inline constexpr std::size_t kCommandBufferSize = 2048;  // the NUL included
inline constexpr std::size_t kReadChunk = 512;
// How long input may take to follow a full piece ending in a NUL and still be
// part of the same send (the client writes its pieces back to back).
inline constexpr int kContinuationWaitMs = 200;

class CommandReader {
public:
    enum class Result {
        Command,     // `command` holds the text up to the first NUL
        TooLong,     // the command did not fit the buffer; all of it was read and dropped
        HoldsNul,    // the command held a NUL byte; all of it was read and dropped
        EndOfInput,  // the input ended or failed; a partial command is dropped
    };

    explicit CommandReader(int fd) : fd_(fd) {}
    Result next(std::string& command);

    // Reads once into the buffer, for the start-up line: at most 2047 bytes,
    // NUL-terminated. Answers the byte count, or -1 at end of input or failure.
    long readStartupLine(std::string& line);

private:
    long readSome(char* into, std::size_t size);
    // A read of `size` bytes ending in a NUL is a command's end unless it was a
    // full piece and more input follows at once.
    bool endsSend(std::size_t size);
    // Reads and drops the rest of the send, then answers `result`.
    Result dropRest(Result result);

    int fd_;
    char buffer_[kCommandBufferSize];
};

}  // namespace mlagent
