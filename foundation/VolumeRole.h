#pragma once
// The part a volume plays in an APFS container or volume group.
#include <cstdint>
#include <optional>
#include <string>

enum class VolumeRole : int64_t {
    preboot = 0,
    recovery = 1,
    virtualMemory = 2,
    installer = 3,
    timeMachine = 4,
    system = 5,
    data = 6,
    update = 7,
    mountedSystemSnapshot = 8,
    generic = 9,
};

// A role from its integer value; none outside 0...9.
std::optional<VolumeRole> volumeRoleFromRawValue(int64_t value);
// The text views and logs print for a role ("Time Machine", "Generic", ...).
std::string description(VolumeRole role);
// The role named by the first entry of a media "Role" list ("PreBoot", "Backup", ...).
VolumeRole volumeRoleFromRegistryName(const std::string& name);
