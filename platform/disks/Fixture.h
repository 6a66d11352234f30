#pragma once
// Changing the state of a disk fixture (the file that `DiskBackend` names).
// Every change rewrites the file atomically under a lock, so that each process
// watching the fixture sees it and reports the events a real change would give.
//
//   fixture::setMounted(path, "disk3s5", false);   // VolumeUnmounted + DescriptionChanged
//   fixture::rename(path, "disk3s5", "Backup 2");  // VolumeRenamed while mounted
//   fixture::setPresent(path, "disk4", false);     // the whole disk and its volumes disappear
// The format is described in platform/disks/README.md.
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::disks::fixture {

// Mounting sets DAVolumePath to the volume's "Directory" (made when missing) and
// mounts its "Device" there when it names one; unmounting undoes both.
std::expected<std::string, MLError> setMounted(const std::string& fixturePath, std::string_view bsdName, bool mounted,
                                               bool readOnly = false);
std::expected<void, MLError> rename(const std::string& fixturePath, std::string_view bsdName,
                                    const std::string& newName);
std::expected<void, MLError> setPresent(const std::string& fixturePath, std::string_view bsdName, bool present);
// The fixture's entry of a disk (by its "BSDName", else its description's), or none.
plist::Value* findEntry(plist::Value& root, std::string_view bsdName);
// Any other change: `change` edits the fixture's root dictionary in place.
std::expected<void, MLError> edit(const std::string& fixturePath, const std::function<void(plist::Value&)>& change);

}  // namespace platform::disks::fixture
