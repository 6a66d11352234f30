#pragma once
// Which part of an item a copy rewrites, decided from the status of the
// source item and of the target item of the same name alone: no file is
// looked at here.
#include "copyengine/item/ItemStat.h"

namespace mlcopy {

// The -c word of the command line.
enum class CopyMode { all = 1, newer = 2, different = 3 };

enum class ItemCopy {
    none,              // the target item stays as it is
    attributesDecide,  // everything in the status matches: the extended attributes and ACLs decide
    metadata,          // owner, mode, flags, attributes and times, not the data
    everything,        // data and metadata
};

// The item's modification time differs, to the nanosecond where both volumes
// keep nanoseconds (`nanoseconds`), else to the second.
bool mtimeDiffers(const ItemStat& target, const ItemStat& source, bool nanoseconds);
// The target item is older than the source item, likewise.
bool targetOlder(const ItemStat& target, const ItemStat& source, bool nanoseconds);

// The decision for a target item that is there (`target` null: there is none)
// and of the source item's type.
ItemCopy itemCompare(const ItemStat& source, const ItemStat* target, CopyMode mode, bool nanoseconds);

}  // namespace mlcopy
