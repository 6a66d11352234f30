#pragma once
// Removal of target items the source does not have (or that stand in the way
// of a copy): folders with everything in them, never anything of another
// file system mounted below the target, immutable items unlocked first.
#include <functional>
#include <string>

#include "copyengine/item/ItemStat.h"

namespace mlcopy {

class TargetRemover {
public:
    // `onTarget`: the item lies in the target volume itself; `ignored`: an
    // error the run passes over; `folderRemoved`: called before a folder goes.
    TargetRemover(std::function<bool(const ItemStat&)> onTarget, std::function<bool(int)> ignored,
                  std::function<void()> folderRemoved)
        : onTarget_(std::move(onTarget)), ignored_(std::move(ignored)), folderRemoved_(std::move(folderRemoved)) {}

    // Removes `name` of the folder open as `dirfd` (`path` for messages).
    void removeAt(int dirfd, const char* name, const std::string& path);
    // Removes everything in the folder open as `dirfd`.
    void removeContents(int dirfd, const std::string& path);

private:
    std::function<bool(const ItemStat&)> onTarget_;
    std::function<bool(int)> ignored_;
    std::function<void()> folderRemoved_;
};

}  // namespace mlcopy
