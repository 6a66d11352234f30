#pragma once
// A file descriptor that closes itself. Move-only; an empty one holds -1.
#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held (keeping errno as it was) and takes fd.
    void reset(int fd = -1);
    // Closes now and tells whether close succeeded (errno set when not); for
    // the writes whose last error only close reports.
    bool close();

private:
    int fd_ = -1;
};

}  // namespace platform
