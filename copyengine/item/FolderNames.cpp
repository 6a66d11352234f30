/*
 * Collects a folder's names into a vector that is emptied first; a read that fails midway can
 * leave part of them there.
 */
#include "copyengine/item/FolderNames.h"

#include <fcntl.h>

#include "platform/base/UniqueFd.h"

namespace mlcopy {

bool readNames(int dirfd, std::vector<std::string>& names) {
    names.clear();
    platform::UniqueFd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    alignas(8) char buf[32 * 1024];
    return forEachName(fd.get(), buf, sizeof buf, [&names](const char* nm) { names.emplace_back(nm); });
}

}  // namespace mlcopy
