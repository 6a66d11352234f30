#pragma once
// What the command line chooses for a copy, as the walk needs it.
#include <cstdint>
#include <vector>

#include "copyengine/item/ItemCompare.h"

namespace mlcopy {

struct CopyChoices {
    CopyMode copyMode = CopyMode::all;
    bool shouldCopyACLs = true;
    int32_t reportingLevel = 0;
    bool reportProgress = false;
    bool extendedLogging = false;
    bool prune = false;
    std::vector<int> errorsToIgnore;
};

}  // namespace mlcopy
