#pragma once
// Smart Delete: when the target runs full during a copy with -x, delete ahead
// of time what the walk would delete later, from the folder being copied up
// towards the root, until the failed step's space is free; as a last resort
// thin the target's local snapshots.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "copyengine/item/Directives.h"

namespace mlcopy {

// The platform byte-count text in its file style ("Zero KB", "512 bytes",
// "12 KB", "1.5 MB", "2.25 GB").
std::string byteCountString(int64_t bytes);

class ForwardDeleter {
public:
    struct Context {
        int sourceRootFd = -1, targetRootFd = -1;
        std::string sourceMount, targetMount;
        dev_t sourceDev = 0, targetDev = 0;
        const DirectiveMap* directives = nullptr;
        std::string tmutilPath;
        bool thinSnapshots = true;
    };
    // Folders are given relative to their volume roots ("" is the root).
    // True when at least `amount` bytes were freed.
    static bool forwardDelete(const Context& c, const std::string& sourceFolder, const std::string& destinationFolder,
                              int64_t amount);
};

}  // namespace mlcopy
