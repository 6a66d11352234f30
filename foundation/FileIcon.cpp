/*
 * Picks an icon name from what exists at a path, testing the extension first, then mount point,
 * folder and plain file.
 */
#include "foundation/FileIcon.h"

#include <sys/stat.h>

#include "foundation/FileURL.h"
#include "platform/disks/Disks.h"

std::optional<std::string> iconForFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::string ext = FileURL(path).pathExtension();
    // Tested before the directory check because a sparse bundle is itself a directory. The
    // comparison is case-sensitive.
    if (ext == "dmg" || ext == "sparseimage" || ext == "sparsebundle") return "application-x-raw-disk-image";
    if (S_ISDIR(st.st_mode)) {
        auto mp = platform::disks::mountPointOf(path);
        // Both paths lose their trailing slashes first, so "/media/A/" still equals the mount
        // point "/media/A".
        if (mp && FileURL(*mp).fileSystemPath() == FileURL(path).fileSystemPath()) {
            auto facts = platform::disks::volumeFacts(path);
            if (facts && (facts->ejectable || facts->removable)) return "drive-removable-media";
            return "drive-harddisk";
        }
        return "folder";
    }
    return "text-x-generic";
}
