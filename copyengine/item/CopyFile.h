#pragma once
// Extent-by-extent copy of a file's data: only the data is read and written,
// holes are skipped and stay holes on the target.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/MLError.h"

namespace mlcopy {

enum class ExtentType { Data, Hole };

struct Extent {
    ExtentType type = ExtentType::Data;
    int64_t offset = 0;
    int64_t length = 0;
    std::string description() const;  // "Data: at offset 0 of size 4096"
    bool operator==(const Extent&) const = default;
};

// Yields a file's extents in order, consecutive, from 0 to the size given.
class ExtentsIterator {
public:
    ExtentsIterator(int fd, int64_t size) : fd_(fd), size_(size) {}
    std::optional<Extent> next();

private:
    int fd_;
    int64_t size_;
    int64_t offset_ = 0;
    int extentSearchType_ = 3;  // the seek mode that ended the last extent
};

// Handler arguments: source size, source 512-byte blocks, bytes of this step,
// blocks of this step, bytes done (data and holes), data bytes done / 512.
using CopyHandler = std::function<void(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t)>;

struct CopyFile {
    // Copies the data of the open source to the open, empty target. Fails with
    // an error of the POSIX domain whose user info names the path concerned.
    // A source that turns out shorter than its size when it was opened is an
    // error (ENODATA): the copy would otherwise be silently incomplete.
    static bool copyDataExtents(int sourceFd, int targetFd, const std::string& sourcePath,
                                const std::string& targetPath, char* buffer, size_t length, bool ignoreSparse,
                                MLError* error, const CopyHandler& handler);
    // The same, opening the source and creating the target by path
    // (mode 0600 until the caller sets the metadata).
    static bool copyDataExtentsFromFilePath(const std::string& sourcePath, const std::string& targetPath, char* buffer,
                                            size_t length, bool ignoreSparse, MLError* error,
                                            const CopyHandler& handler);
};

}  // namespace mlcopy
