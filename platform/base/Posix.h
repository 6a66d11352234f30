#pragma once
// The basics every library needs of POSIX: one way to make an error of errno,
// read or atomically replace a file, split text into lines, and open a pidfd.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/MLError.h"
#include "platform/base/UniqueFd.h"

namespace platform {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error of the POSIX domain: "what: strerror(err)", or strerror alone when
// what is empty.
MLError posixError(int err, const std::string& what = {});

// The whole file (follows links; a folder or an unreadable file is an error).
std::expected<std::string, MLError> readFile(const std::filesystem::path& path);

struct AtomicWriteOptions {
    // Mode of a new file (and of a replaced one when its owner is not kept).
    mode_t mode = 0644;
    // A replaced file keeps its owner, group and permissions when its folder
    // belongs to that same owner, who could have replaced the file anyway: root
    // writing into a user's folders leaves the user's file the user's. In a
    // folder of someone else (a shared sticky folder) nothing is taken over
    // from whoever put the file there.
    bool keepOwner = true;
};

// Writes bytes beside path under a private temporary name, fsyncs it, renames
// it over path and fsyncs the folder, so that after a crash path holds either
// the old bytes or the new, never a part.
std::expected<void, MLError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                 AtomicWriteOptions options = {});

// What a line ending "\r\n" leaves of its '\r': dropped with the newline, or
// kept for text that is written back exactly as it was read.
enum class CarriageReturn { drop, keep };

// Lines split at '\n' with the newline taken off; "\r\n" loses its '\r' too
// unless it is to be kept. A last line without a newline counts; a final
// newline adds no empty line.
std::vector<std::string> splitLines(std::string_view text, CarriageReturn carriageReturn = CarriageReturn::drop);

// Writes all of `data`, again after EINTR and short writes. False with errno
// set when a write fails.
bool writeAll(int fd, std::string_view data);

// The words of a line of /proc or /sys, split at runs of blanks (space, tab,
// newline). Used instead of a string stream, whose locale costs a program that
// needs no other part of it half a megabyte of resident memory.
std::vector<std::string_view> splitFields(std::string_view text);

// A pidfd for pid (close-on-exec), or an empty descriptor with errno set where
// the kernel has none (ENOSYS) or the process is gone (ESRCH).
UniqueFd pidfdOpen(pid_t pid);

}  // namespace platform
