#pragma once
// Getting a package's volumes ready for an unattended run: finding a local
// volume by name, mounting a volume (or both members of a volume group) that
// is not mounted, and unlocking an encrypted volume with a password the user
// keeps in the keychain. Mounting and unlocking go through the disk utility;
// a password only ever reaches the unlock command's standard input.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/MLDiskVolume.h"

namespace automatedcopy {

struct PasswordCandidate {
    std::string password;
    std::string service;
};

// The keychain's "Encrypted Volume Password" items labelled with the name,
// oldest first; empty when there are none or the keychain cannot be asked.
std::vector<PasswordCandidate> encryptedVolumePasswords(const std::string& volumeName);

bool unlockEncryptedVolume(const MLDiskVolume& volume);
bool mountVolume(const MLDiskVolume& volume);
// The volumes of that name (canonically equivalent) that are mountable, in order.
std::vector<MLDiskVolume::Ptr> volumesNamed(const std::vector<MLDiskVolume::Ptr>& volumes, const std::string& name);
// The first local volume of that name that is mountable.
MLDiskVolume::Ptr localVolumeNamed(const std::string& name);
// True when this call mounted at least one volume (what it mounted is to be
// ejected after the run).
bool mountIfNeeded(const MLDiskVolume& volume);

// How long the waits for a volume to show as mounted last at most (after an
// unlock that printed no success, and after the utility said "mounted").
std::chrono::seconds mountWaitLimit();
void setMountWaitLimit(std::chrono::seconds limit);

}  // namespace automatedcopy
