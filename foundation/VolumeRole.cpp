/*
 * Maps volume roles from integers and registry names, and to display text. The two inputs treat
 * the unknown differently: an integer out of range gives none, an unrecognised name gives generic.
 * Display text is not a registry name: "Time Machine" passed to volumeRoleFromRegistryName gives
 * generic.
 */
#include "foundation/VolumeRole.h"

std::optional<VolumeRole> volumeRoleFromRawValue(int64_t value) {
    // The cast itself checks nothing, so these bounds must follow the enum: 9 gives generic, 10
    // gives none.
    if (value < 0 || value > 9) return std::nullopt;
    return static_cast<VolumeRole>(value);
}

std::string description(VolumeRole role) {
    switch (role) {
        case VolumeRole::preboot:
            return "Preboot";
        case VolumeRole::recovery:
            return "Recovery";
        case VolumeRole::virtualMemory:
            return "Virtual Memory";
        case VolumeRole::installer:
            return "Installer";
        case VolumeRole::timeMachine:
            return "Time Machine";
        case VolumeRole::system:
            return "System";
        case VolumeRole::data:
            return "Data";
        case VolumeRole::update:
            return "Update";
        case VolumeRole::mountedSystemSnapshot:
            return "Mounted System Snapshot";
        case VolumeRole::generic:
            return "Generic";
    }
    // Reached only by a value that matches no enumerator.
    return "Generic";
}

// Matching is exact and case-sensitive, and an empty name gives generic. No name leads to
// mountedSystemSnapshot.
VolumeRole volumeRoleFromRegistryName(const std::string& n) {
    if (n == "PreBoot" || n == "Preboot") return VolumeRole::preboot;
    if (n == "Recovery") return VolumeRole::recovery;
    if (n == "VM") return VolumeRole::virtualMemory;
    if (n == "Installer") return VolumeRole::installer;
    // The registry calls the Time Machine role "Backup".
    if (n == "Backup") return VolumeRole::timeMachine;
    if (n == "System") return VolumeRole::system;
    if (n == "Data") return VolumeRole::data;
    if (n == "Update") return VolumeRole::update;
    return VolumeRole::generic;
}
