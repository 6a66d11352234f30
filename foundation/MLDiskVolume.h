#pragma once
// One disk or volume of the machine as the rest of the system sees it: a whole
// disk, a partition, an APFS container or volume, a mounted system snapshot, or
// the volume of an attached disk image.
//
// A volume object is a snapshot of its first reads: the disk description, the
// registry properties, the family relations, the Time Machine answer and the
// local snapshots are read once, on first use, and kept for the object's life.
// Code that needs the present state makes a new object; the enumerations always
// do. Members never fail: what cannot be told reads as none, NO or -1.
// Objects are not thread-safe: use each on one thread or queue at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/APFSVolume.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/FileURL.h"
#include "foundation/MLDisk.h"
#include "foundation/MLSnapshot.h"
#include "foundation/RAIDVolume.h"
#include "foundation/UUID.h"
#include "foundation/Volume.h"
#include "foundation/VolumeRole.h"
#include "platform/Plist.h"
#include "platform/disks/Disks.h"

class MLDiskImageFile;

class MLDiskVolume final : public MLDisk,
                           public Volume,
                           public RAIDVolume,
                           public DiskVolumeCompatible,
                           public APFSVolume,
                           public std::enable_shared_from_this<MLDiskVolume> {
public:
    using Ptr = std::shared_ptr<MLDiskVolume>;
    // An unordered set of volumes; members are distinct by equality.
    using VolumeSet = std::vector<Ptr>;

    // --- Construction -------------------------------------------------------
    // The volume over a disk; never fails.
    static Ptr initWithDADisk(platform::disks::Disk disk);
    // The volume mounted exactly at a mount point; none for any other folder.
    static Ptr initWithVolumePath(const FileURL& mountPoint);
    // "loop3p1" or "/dev/loop3p1"; none when no device node exists for it.
    static Ptr initWithBsdName(const std::string& bsdName);
    // The mounted volume of an attached disk image (its group's System volume
    // when it has one); none when the image is not attached and mounted.
    static Ptr initWithImagePath(const FileURL& imageFile);

    const platform::disks::Disk& daDisk() const { return daDisk_; }

    // --- MLDisk --------------------------------------------------------------
    std::string name() const override;
    std::optional<FileURL> path() const override;
    std::optional<std::string> icon() const override;
    std::string info() const override;
    bool isReady() const override;

    // --- Lazy slots -----------------------------------------------------------
    const std::optional<platform::plist::Value>& properties() const;          // disk description
    const std::optional<platform::plist::Value>& registryProperties() const;  // media properties
    Ptr parent() const;
    const std::optional<VolumeSet>& children() const;
    const std::optional<VolumeSet>& siblings() const;
    bool volumeIsIncludedInTimeMachine() const;
    const std::vector<std::shared_ptr<MLSnapshot>>& volumeLocalSnapshots() const;

    // --- Description readers -------------------------------------------------
    std::optional<std::string> descriptionString(std::string_view key) const;
    bool descriptionFlag(std::string_view key) const;
    std::optional<std::string> volumeName() const;
    std::optional<std::string> mediaName() const;
    std::optional<std::string> volumeKind() const;
    bool volumeMountable() const;
    bool mediaWhole() const;
    std::optional<UUID> mediaUUID() const;
    std::optional<FileURL> volumePathURL() const;  // "/" for the running system's root
    bool isMounted() const;
    Ptr mountedSystemSnapshotVolume() const;
    std::optional<std::string> remountingURL() const;
    std::optional<uint64_t> mediaBlockSize() const;

    // --- Text forms -------------------------------------------------------------
    std::string description() const;
    std::string debugDescription() const;

    // --- Identity ---------------------------------------------------------------
    size_t hash() const;
    bool isEqual(const MLDiskVolume* other) const;
    friend bool operator==(const MLDiskVolume& a, const MLDiskVolume& b) { return a.isEqual(&b); }
    friend bool operator<(const MLDiskVolume& a, const MLDiskVolume& b) {
        return a.diskIdentifierSortKey() < b.diskIdentifierSortKey();
    }

    // --- Volume -------------------------------------------------------------------
    std::optional<std::string> bsdName() const override;
    std::optional<UUID> volumeUUID() const override;
    std::optional<std::string> volumeUUIDString() const override;
    std::optional<std::string> volumePersonality() const override;
    std::optional<int64_t> volumeTotalCapacity() const override;
    std::optional<int64_t> volumeUsedCapacity() const override;
    std::optional<int64_t> volumeAvailableCapacity() const override;
    std::optional<std::string> volumeOperatingSystemString() const override;
    std::optional<int32_t> volumeFileCount() const override;
    std::optional<int32_t> volumeDirectoryCount() const override;
    bool volumePermissionsAreEnabled() const override;
    bool volumeHasExtendedSecurity() const override;
    bool volumeSupportsExtendedSecurity() const override;
    bool volumeIsCaseSensitive() const override;
    bool volumeIsJournaling() const override;
    bool isRemovable() const override;

    // --- DiskVolumeCompatible -----------------------------------------------------
    bool isDiskImage() const override { return false; }
    std::optional<FileURL> imagePath() const override;
    std::optional<std::string> mountPath() const override;
    bool isWritable() const override;
    bool isTimeMachineVolume() const override;
    bool isForeignFileSystem() const override;
    std::optional<std::vector<uint8_t>> volumeIdentifier() const override;
    bool isUnMountable() const override;
    bool isBootVolume() const override;

    // --- RAIDVolume -----------------------------------------------------------------
    bool isRAIDVolume() const override;
    bool isSoftRAIDVolume() const override;

    // --- APFSVolume -----------------------------------------------------------------
    bool isBootableAPFSContainer() const override;
    Ptr prebootVolume() const override;
    Ptr recoveryVolume() const override;
    Ptr virtualMemoryVolume() const override;
    Ptr systemVolume() const override;
    Ptr dataVolume() const override;
    std::optional<UUID> volumeGroupUUID() const override;
    VolumeRole volumeRole() const override;

    // --- Further properties ---------------------------------------------------------
    std::optional<std::string> volumeFormatDescription() const;
    bool volumeSupportsHardLinks() const;
    bool volumeSupportsSparseFiles() const;
    int32_t volumeDeviceIdentifier() const;
    int32_t volumeRealDeviceIdentifier() const;
    bool isEncrypted() const;
    bool isAPFSFileSystem() const;
    bool isHFSFileSystem() const;
    std::optional<std::string> volumeOperatingSystemExtendedString() const;
    std::optional<std::string> deviceProtocol() const;
    std::optional<uint32_t> bsdUnit() const;
    // The volume's SystemVersion.plist (or what os-release on it says), text to text.
    std::optional<platform::plist::Value> systemVersionDictionary() const;

    // Registry readers over the disk's media, asked afresh at each call.
    std::optional<std::string> registryStringProperty(std::string_view key) const;
    std::optional<bool> registryBoolProperty(std::string_view key) const;
    std::optional<std::vector<std::string>> registryStringListProperty(std::string_view key) const;

    // Resource keys under which bookmarks keep the volume model's own identifiers.
    static const std::string volumeRealUUIDStringKey;
    static const std::string volumeMediaUUIDStringKey;
    static const std::string volumeGroupUUIDStringKey;

    // --- Enumeration ------------------------------------------------------------------
    static VolumeSet localDiskSet();
    static std::vector<Ptr> localDisks();  // ascending diskIdentifierSortKey
    static std::vector<Ptr> localMountedVolumes();
    static std::vector<Ptr> localBrowsableVolumes();
    static std::vector<Ptr> localBrowsableCoalescedVolumes();  // without Data volumes
    static Ptr localDiskWithVolumeUUID(const UUID& uuid);
    static std::vector<Ptr> volumesWithParent(const std::vector<Ptr>& volumes, const MLDiskVolume& v);
    static VolumeSet volumesOtherThan(const VolumeSet& volumes, const MLDiskVolume& v);
    // Mounted volumes that are not disk images and whose mount folder's name begins with prefix.
    static std::vector<Ptr> mountedVolumesWithNamePrefix(const std::string& prefix);
    static std::vector<Ptr> mountedVolumesWithNamePrefix(const MLDiskImageFile& image);

    int64_t diskIdentifierSortKey() const;

    // Use initWithDADisk.
    explicit MLDiskVolume(platform::disks::Disk disk) : daDisk_(std::move(disk)) {}

private:
    std::optional<platform::plist::Value> currentMedia() const;
    std::optional<std::string> parentBSDName() const;

    platform::disks::Disk daDisk_;
    mutable bool propertiesRead_ = false;
    mutable std::optional<platform::plist::Value> properties_;
    mutable bool registryRead_ = false;
    mutable std::optional<platform::plist::Value> registryProperties_;
    mutable bool parentRead_ = false;
    mutable Ptr parent_;
    mutable bool childrenRead_ = false;
    mutable std::optional<VolumeSet> children_;
    mutable bool siblingsRead_ = false;
    mutable std::optional<VolumeSet> siblings_;
    mutable std::optional<bool> includedInTimeMachine_;
    mutable std::optional<std::vector<std::shared_ptr<MLSnapshot>>> localSnapshots_;
};

// Sorts volumes ascending by diskIdentifierSortKey (stable).
void sortByDiskIdentifier(std::vector<MLDiskVolume::Ptr>& volumes);
// Whether set already holds a volume equal to v.
bool volumeSetContains(const MLDiskVolume::VolumeSet& set, const MLDiskVolume& v);
