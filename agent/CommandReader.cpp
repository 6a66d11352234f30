#include "agent/CommandReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mlagent {

long CommandReader::readSome(char* into, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, into, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

long CommandReader::readStartupLine(std::string& line) {
    long n = readSome(buffer_, kCommandBufferSize - 1);
    if (n <= 0) return -1;
    buffer_[n] = '\0';
    line.assign(buffer_, std::strlen(buffer_));
    return n;
}

bool CommandReader::endsSend(std::size_t size) {
    if (size != kReadChunk) return true;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, kContinuationWaitMs);
    while (r < 0 && errno == EINTR);
    return r <= 0 || !(p.revents & POLLIN);
}

CommandReader::Result CommandReader::dropRest(Result result) {
    char scratch[kReadChunk];
    for (;;) {
        long n = readSome(scratch, sizeof scratch);
        if (n <= 0) return Result::EndOfInput;
        if (scratch[n - 1] == '\0' && endsSend(static_cast<std::size_t>(n))) return result;
    }
}

CommandReader::Result CommandReader::next(std::string& command) {
    std::size_t count = 0;
    for (;;) {
        // Never read past the buffer: the last piece is cut to the room left.
        std::size_t room = kCommandBufferSize - count;
        long n = readSome(buffer_ + count, std::min(kReadChunk, room));
        if (n <= 0) return Result::EndOfInput;
        count += static_cast<std::size_t>(n);
        if (buffer_[count - 1] == '\0') {
            if (!endsSend(static_cast<std::size_t>(n))) return dropRest(Result::HoldsNul);
            if (std::memchr(buffer_, '\0', count - 1)) return Result::HoldsNul;
            command.assign(buffer_, count - 1);
            return Result::Command;
        }
        if (count == kCommandBufferSize) break;
    }
    // Too long: no part of it may run, so the rest is read up to the NUL that
    // ends it and dropped with what is already held.
    return dropRest(Result::TooLong);
}

}  // namespace mlagent
