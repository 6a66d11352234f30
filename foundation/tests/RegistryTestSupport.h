#pragma once
// A private world for known-volume registry tests: the shared registry world
// (its own XDG folders, VolumesRoot, log file and disk backend, a registry
// made afresh for each test) with the application's preferences file.
#include <string>

#include "foundation/MLDiskManager.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "tests/support/RegistryWorld.h"

namespace registrytest {

namespace fs = std::filesystem;
namespace plist = platform::plist;

using mltest::eventually;

class World : public mltest::RegistryWorld {
public:
    // `appDomainFile`: make the application's preferences file, so that a
    // program without bundle identifier (this test) uses that domain.
    explicit World(const std::string& prefix, bool appDomainFile = true)
        : RegistryWorld(prefix, "registry.log", appDomainFile) {}

    // The stored map as a fresh reader of the application's domain sees it.
    plist::Value storedMap() const {
        platform::UserDefaults d(MLDiskManager::kApplicationDomain);
        return d.objectForKey(MLDiskManager::kMapKey);
    }
};

}  // namespace registrytest
