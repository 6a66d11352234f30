#pragma once
// The known-volume registry: every volume the user chooses for a copy gets a
// GUID of its own, and the registry keeps a bookmark of the volume under that
// GUID in the user defaults ("MLDiskKnownVolumes" of the application's domain),
// so that a settings package finds its source and target again after renames,
// remounts and reboots, and never the wrong disk.
//
//   auto& r = MLDiskManager::sharedInstance();
//   auto guid = r.GUIDStringForVolume(*volume);        // registers an unknown volume
//   auto live = r.volumeForGUIDString(*guid);          // the volume present now, or none
//   auto m = r.mountedVolumeForGUIDString(*guid);      // or why it cannot be used now
//   r.mountVolumeForGUIDString(*guid, [](MLDiskVolume::Ptr v) { ... });
//
// The registry watches the disks (a session over platform/disks events on its
// own serial queue, whose target is the shared execution queue): when a watched
// volume's name, UUID or mount changes, its entry is renewed under the same GUID.
//
// Safety: a GUID whose stored volume UUID is held by more than one present
// volume (block-level clones share file-system UUIDs) resolves to none and the
// refusal is logged as ambiguous; nothing is ever mounted or handed out for it.
//
// Threads: every method may be called from any thread. The map is guarded by
// one lock, held for each read (which copies) and for each write together with
// its save, so saves reach the defaults in the order of the writes and a write
// is on disk before the call returns.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Identity.h"
#include "foundation/Log.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/UUID.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/base/MLError.h"
#include "platform/disks/Disks.h"

class MLDiskManager {
public:
    // GUID string (canonical upper case) to the bookmark data of the volume.
    using Map = std::map<std::string, std::vector<uint8_t>>;

    static constexpr const char* kMapKey = "MLDiskKnownVolumes";
    static constexpr const char* kApplicationDomain = "com.fennik.Mirrorlark";
    static constexpr const char* kLegacyDomain = "com.fennik.Mirrorlark.legacy";

    // The one instance, made on first use and kept for the life of the process.
    static MLDiskManager& sharedInstance();
    // Tears the instance down (its session and observations); the next
    // sharedInstance() makes a new one that reads the stored map again.
    static void resetSharedInstanceForTesting();
    // From now on the registry of this process only reads: the stored map is
    // never written (not even the empty one a first use would store), so that
    // a report run by root with a user's folders leaves the user's defaults
    // alone. Changes still reach the in-memory map.
    static void setReadOnly();
    // Ends the disk session of the instance, when one was made, and lets its
    // queue run out: no handler runs after this returns. A program calls it
    // before it leaves main (and exit calls it once more), so that no session
    // thread or queued handler meets objects that exit has already destroyed.
    static void stopSession();
    static bool isReadOnly();

    ~MLDiskManager();
    MLDiskManager(const MLDiskManager&) = delete;
    MLDiskManager& operator=(const MLDiskManager&) = delete;

    // --- The registry ----------------------------------------------------------
    // The volume's GUID; with `registerVolume` an unknown volume is registered
    // under a new GUID. None for a volume without name or volume UUID, and for
    // one whose registration volume's UUID more than one present volume has.
    std::optional<UUID> GUIDForVolume(const MLDiskVolume& volume, bool registerVolume);
    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& volume);
    // The presentation volume of the entry, or none; never mounts.
    MLDiskVolume::Ptr volumeForGUID(const UUID& guid);
    MLDiskVolume::Ptr volumeForGUIDString(const std::string& guid);
    // Values stored in the entry's bookmark; the key is used exactly as given.
    std::optional<std::string> volumeName(const std::string& guid);
    std::optional<std::string> volumeLocalizedName(const std::string& guid);
    std::optional<std::string> volumeUUIDString(const std::string& guid);
    // Stores a fresh bookmark of the (mounted) volume under the GUID.
    std::optional<UUID> registerVolume(const MLDiskVolume& volume, const UUID& guid);
    // Replaces the in-memory map and saves it (on disk when this returns).
    void updateKnownVolumeRegistry(Map map);
    void saveKnownVolumeRegistry();
    // A copy of the map.
    Map knownVolumes() const;

    // The defaults store to use: the program's standard defaults when it has a
    // bundle identifier; else the application's domain, else the legacy domain,
    // whichever has a preferences file; else the program's standard defaults.
    static std::shared_ptr<platform::UserDefaults> knownVolumeDefaults();
    // The defaults of the suite when its preferences file exists, else none.
    static std::shared_ptr<platform::UserDefaults> suiteDefaults(const std::string& suiteName);
    const platform::UserDefaults& defaults() const { return *defaults_; }

    // The volume whose bookmark is stored: a System (or mounted system snapshot)
    // volume's group Data volume when there is one, else the volume itself.
    static MLDiskVolume::Ptr registrationVolume(const MLDiskVolume& volume);
    // The volume the user sees mounted: for System, Data and mounted system
    // snapshot volumes the group's mounted snapshot, else its System volume,
    // else none; for every other volume the volume itself.
    static MLDiskVolume::Ptr presentationVolume(const MLDiskVolume& volume);

    // --- Mount and unmount ---------------------------------------------------------
    // The mounted presentation volume, or an error of the domain
    // "Mirrorlark.volumeAccessError" whose code is the VolumeAccessError case.
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string& guid);
    std::expected<MLDiskVolume::Ptr, VolumeAccessError> mountedVolumeForGUID(const UUID& guid);
    // Mounts the GUID's volume (through its bookmark, then "diskutil mount" for
    // volume-group members) and gives its presentation volume, or none. Blocks.
    MLDiskVolume::Ptr mountVolumeForGUIDString(const std::string& guid);
    MLDiskVolume::Ptr mountVolumeForGUID(const std::string& guid);
    // Returns at once; mounts on a background queue and calls `completion` there.
    void mountVolumeForGUIDString(const std::string& guid, std::function<void(MLDiskVolume::Ptr)> completion);
    // The volume once "diskutil mount" has mounted it (judged by the tool's exit
    // status and the mount table), or none.
    MLDiskVolume::Ptr mountVolumeWithDiskutil(const MLDiskVolume& volume);
    // Requests the unmount (forced for a plain volume; System then Data volume
    // of a group) and returns at once.
    void unmountWithVolume(const MLDiskVolume& volume);

    // --- Dumps ------------------------------------------------------------------------
    // The registry as a table: GUID, Name, Volume UUID, Mounted, Hash, Size.
    std::string guidMapDump();
    // "No duplicate GUID entries found\n", or one line per volume UUID that
    // more than one GUID holds.
    std::string duplicatesDump();
    std::map<std::string, std::vector<std::string>> duplicateGUIDEntries();
    std::vector<std::string> registeredVolumeUUIDStrings();
    std::vector<std::string> guidStringsForVolumeUUIDString(const std::string& volumeUUID);

    // --- The disk session ---------------------------------------------------------------
    // Watches the volume's description under a new Identity of the GUID.
    void observeDisk(const MLDiskVolume& volume, const UUID& guid);
    void unobserveDisk(const std::string& bsdName);
    // The handlers; the session calls them on its queue.
    void diskVolumeAppeared(const platform::disks::Disk& disk);
    void diskVolumeDisappeared(const platform::disks::Disk& disk);
    void diskVolumeDescriptionChanged(const platform::disks::Disk& disk, const std::vector<std::string>& changedKeys,
                                      const Identity& identity);
    // The observation table: BSD name to the Identity it is watched under.
    std::map<std::string, Identity> observedDisks() const;
    // Waits until the session's queue has handled what it was given so far.
    void waitForSessionQueue() const;
    // The queue the session's handlers run on.
    const platform::dispatch::Queue& daQueue() const { return daQueue_; }

    // The log of the registry (group "Settings", category "MLDiskKnownVolumes").
    static const Log& log();

private:
    MLDiskManager();
    void startSession();
    void handleEvent(const platform::disks::Event& event);
    std::optional<std::vector<uint8_t>> entry(const std::string& key) const;
    // The one present local disk whose volume UUID is `uuid`; none when there is
    // none, or (logged as ambiguous, naming `what`) when there are several.
    MLDiskVolume::Ptr uniqueLocalDiskWithVolumeUUID(const UUID& uuid, const std::string& what) const;
    void saveLocked();

    struct Observation {
        Identity identity;
        std::string wholeDisk;  // BSD name of the whole disk it is on
    };

    mutable std::mutex mapMutex_;
    Map map_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    platform::dispatch::Queue daQueue_;
    mutable std::mutex tableMutex_;
    std::map<std::string, Observation> callbackContext_;
    std::unique_ptr<platform::disks::Watch> session_;
};
