/*
 * Turns two status records and a copy mode into one decision. Differences that call for the data
 * are tested before those that need only metadata, so the first match is the strongest. The time
 * helpers look at nanoseconds only when the caller asks for them.
 */
#include "copyengine/item/ItemCompare.h"

namespace mlcopy {

bool mtimeDiffers(const ItemStat& target, const ItemStat& source, bool nanoseconds) {
    return target.mtimeSec != source.mtimeSec || (nanoseconds && target.mtimeNsec != source.mtimeNsec);
}

// With the source at 10 s 500 ns and the target at 10 s 200 ns this is true with nanoseconds and
// false without.
bool targetOlder(const ItemStat& target, const ItemStat& source, bool nanoseconds) {
    return target.mtimeSec < source.mtimeSec ||
           (nanoseconds && target.mtimeSec == source.mtimeSec && target.mtimeNsec < source.mtimeNsec);
}

ItemCopy itemCompare(const ItemStat& source, const ItemStat* target, CopyMode mode, bool nanoseconds) {
    if (!target) return ItemCopy::everything;
    const ItemStat& t = *target;
    const uint32_t type = source.mode & S_IFMT;
    switch (mode) {
        case CopyMode::all:
            return ItemCopy::everything;
        case CopyMode::newer:
            // Equal times count as not older, so such a target stays.
            return targetOlder(t, source, nanoseconds) ? ItemCopy::everything : ItemCopy::none;
        case CopyMode::different:
            // A folder's size is its file system's business, not the copy's.
            if (mtimeDiffers(t, source, nanoseconds) || (type != S_IFDIR && t.size != source.size) ||
                ((type == S_IFCHR || type == S_IFBLK) && t.rdev != source.rdev))
                return ItemCopy::everything;
            if (t.uid != source.uid || t.gid != source.gid || (t.mode & 0xFFFF) != (source.mode & 0xFFFF))
                return ItemCopy::metadata;
            if ((t.attrs & kStatxCopied) != (source.attrs & kStatxCopied)) return ItemCopy::metadata;
            return ItemCopy::attributesDecide;
    }
    return ItemCopy::none;
}

}  // namespace mlcopy
