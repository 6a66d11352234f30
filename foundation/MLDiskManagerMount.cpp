// Mount and unmount by registry GUID: why a registered volume cannot be used
// now, mounting it through its bookmark and "diskutil mount", and unmounting a
// volume or the two halves of a system volume group.
#include <fmt/format.h>

#include "foundation/MLDiskManager.h"
#include "foundation/VolumeBookmark.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/Bookmark.h"
#include "platform/SystemPaths.h"

namespace disks = platform::disks;

namespace {
// Null and empty output both become one empty item, so the log shows [""]; the lines a and b
// become ["a", "b"]. Quotes inside a line are not escaped.
std::string listText(const ProcessRunner::Lines& lines) {
    std::vector<std::string> items = lines && !lines->empty() ? *lines : std::vector<std::string>{""};
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}
}  // namespace

// Text that is not a UUID gets the same error as a volume that cannot be found, so callers see one
// error domain whatever went wrong.
std::expected<MLDiskVolume::Ptr, MLError> MLDiskManager::mountedVolumeForGUIDString(const std::string& guid) {
    auto g = UUID::fromString(guid);
    if (!g) return std::unexpected(volumeAccessErrorObject(VolumeAccessError::localVolumeNotAvailable));
    auto r = mountedVolumeForGUID(*g);
    if (!r) return std::unexpected(volumeAccessErrorObject(r.error()));
    return *r;
}

// Never mounts. It first tries for a usable volume and only then works out a reason from the
// stored bookmark. The order of the reasons counts: an ejectable volume that is attached but
// unmounted is reported as automountable, because that test comes before the search of the present
// disks.
std::expected<MLDiskVolume::Ptr, VolumeAccessError> MLDiskManager::mountedVolumeForGUID(const UUID& guid) {
    if (auto v = volumeForGUID(guid)) {
        auto p = presentationVolume(*v);
        auto reg = registrationVolume(*v);
        // A group whose Data volume is unmounted is not usable, whatever the System volume does.
        if (p && p->isMounted() && reg && reg->isMounted()) return p;
    }
    auto b = VolumeBookmark::initWithBookmarkData(entry(guid.uuidString()));
    if (!b) return std::unexpected(VolumeAccessError::localVolumeNotAvailable);
    // Only a stored true counts; a bookmark that does not say whether the volume is ejectable goes
    // on to the next test.
    if (b->volumeIsEjectable() == std::optional<bool>(true))
        return std::unexpected(VolumeAccessError::automountableVolumeNotMounted);
    // The search needs a stored UUID: without this guard, a disk that has no UUID would compare
    // equal to an entry that has none.
    if (auto stored = b->volumeUUIDString())
        for (auto& v : MLDiskVolume::localDisks())
            if (v->volumeUUIDString() == stored)
                return std::unexpected(VolumeAccessError::localVolumeAttachedButNotMounted);
    return std::unexpected(VolumeAccessError::localVolumeNotAvailable);
}

MLDiskVolume::Ptr MLDiskManager::mountVolumeForGUIDString(const std::string& guid) { return mountVolumeForGUID(guid); }

// Works in stages: refuse clones, resolve the bookmark with mounting allowed, find the disk by its
// stored UUID, mount what a volume group still lacks, then read the disk afresh. A failure at any
// stage gives nullptr, and mounts already made are left in place. The GUID text is the lookup key
// as it stands and is not brought to upper case here.
MLDiskVolume::Ptr MLDiskManager::mountVolumeForGUID(const std::string& guid) {
    auto data = entry(guid);
    auto b = VolumeBookmark::initWithBookmarkData(data);
    if (!b) return nullptr;

    // Never mount a volume the entry cannot tell from its clone: resolving would
    // mount whichever of them the disk layer lists first.
    auto storedText = b->volumeUUIDString();
    auto stored = storedText ? UUID::fromString(*storedText) : std::nullopt;
    if (stored) {
        // With an original and its clone attached, present is 2 and the call stops before anything
        // is mounted. A count of 0 goes on, and resolution decides whether the volume can be
        // reached.
        size_t present = 0;
        for (auto& v : MLDiskVolume::localDisks())
            if (v->volumeUUID() == stored) ++present;
        if (present > 1) {
            log().error(
                fmt::format("mountVolumeForGUID {} - ambiguous volume UUID {}: {} present volumes have it; "
                            "not mounting any of them",
                            guid, stored->uuidString(), present));
            return nullptr;
        }
    }

    // Resolution mounts a local volume that is present but not mounted.
    platform::bookmark::ResolveOptions options;
    options.mount = true;
    auto resolved = platform::bookmark::resolve(b->bookmark(), options);
    if (!resolved) {
        log().error("Failed to deserialize MLDiskVolume bookmark data due to exception " +
                    resolved.error().localizedDescription + ", isStale: false");
        return nullptr;
    }
    log().debug("mountVolumeForGUID url resolved to " + FileURL::directory(resolved->path).absoluteString());

    // The resolved path serves only the log; the volume is identified by UUID. This lookup checks
    // uniqueness again, so a clone attached during resolution also ends the call, as does an entry
    // with no usable stored UUID.
    MLDiskVolume::Ptr v = stored ? uniqueLocalDiskWithVolumeUUID(*stored, "mountVolumeForGUID " + guid) : nullptr;
    if (!v) {
        log().error("Failed to deserialize volumeUUID fromMLDiskVolume bookmark data\n" + b->description());
        return nullptr;
    }

    // Both halves of a group must be mounted, or mountedVolumeForGUID would still refuse it. An
    // entry that leads to a System or snapshot volume is switched to its Data volume, which is
    // mounted first; the presentation volume follows. Without a Data volume, d stays the volume
    // itself.
    if (v->volumeGroupUUID()) {
        VolumeRole role = v->volumeRole();
        MLDiskVolume::Ptr d = v;
        if (role == VolumeRole::system || role == VolumeRole::mountedSystemSnapshot)
            if (auto data = v->dataVolume()) d = data;
        if (!d->isMounted() && !mountVolumeWithDiskutil(*d)) return nullptr;
        auto p = presentationVolume(*v);
        if (p && !p->isMounted() && !mountVolumeWithDiskutil(*p)) return nullptr;
    }
    // Look again: the mounts may have made the mounted system snapshot appear.
    auto fresh = v->bsdName() ? MLDiskVolume::initWithBsdName(*v->bsdName()) : nullptr;
    if (!fresh) return nullptr;
    return presentationVolume(*fresh);
}

// The GUID and the completion are copied into the block, but this is a bare pointer, so the
// registry must outlive the queued work. The completion also runs after a failure, with a null
// volume, and may itself be empty.
void MLDiskManager::mountVolumeForGUIDString(const std::string& guid,
                                             std::function<void(MLDiskVolume::Ptr)> completion) {
    platform::dispatch::Queue::global(platform::dispatch::QoS::Background).async([this, guid, completion] {
        auto v = mountVolumeForGUIDString(guid);
        if (completion) completion(v);
    });
}

MLDiskVolume::Ptr MLDiskManager::mountVolumeWithDiskutil(const MLDiskVolume& volume) {
    if (volume.isMounted()) return MLDiskVolume::initWithDADisk(volume.daDisk());
    auto bsd = volume.bsdName();
    if (!bsd) return nullptr;

    // The callback writes to these locals by reference, so the function must not return before
    // done is signalled. The callback must also be able to run while this thread is blocked in the
    // wait.
    platform::dispatch::Semaphore done;
    bool succeeded = false;
    ProcessRunner::Lines lines;
    ProcessRunner::shellWithLaunchPath(platform::toolPath("/usr/sbin/diskutil").string(), {"mount", *bsd},
                                       [&](const platform::TaskResult& r, ProcessRunner::Lines out) {
                                           succeeded = r.status.succeeded();
                                           lines = std::move(out);
                                           // Signalled last: once the waiting thread wakes, it
                                           // reads succeeded and lines and then leaves the scope
                                           // that holds them.
                                           done.signal();
                                       });
    done.wait();

    // The tool's word is not proof: its exit status and the mount table are.
    auto now = MLDiskVolume::initWithBsdName(*bsd);
    if (succeeded && now && now->isMounted()) return now;
    log().error("Failed to mount volume " + volume.description());
    log().error("Output: \n" + listText(lines));
    return nullptr;
}

// Gathers BSD names first and unmounts later, so the queued block holds plain strings and depends
// on neither the registry nor the caller's volume.
void MLDiskManager::unmountWithVolume(const MLDiskVolume& volume) {
    struct Request {
        std::string bsd;
        bool force;
    };
    std::vector<Request> requests;
    if (!volume.volumeGroupUUID()) {
        // A volume that the disk layer no longer lists under its name yields no request.
        if (auto bsd = volume.bsdName(); bsd && disks::byBSDName(*bsd)) {
            log().debug("unmounting target volume " + Identity::nameOf(volume) + ", device: " + *bsd);
            requests.push_back({*bsd, true});
        }
    } else {
        auto sys = volume.systemVolume();
        auto data = volume.dataVolume();
        // What is mounted of a sealed System volume is its snapshot: that goes first.
        if (sys) {
            // With System disk3s1, its mounted snapshot disk3s1s1 and Data disk3s5, the requests
            // are disk3s1s1, disk3s1, disk3s5, none of them forced.
            auto shown = presentationVolume(*sys);
            if (shown && shown->volumeRole() == VolumeRole::mountedSystemSnapshot && shown->bsdName())
                requests.push_back({*shown->bsdName(), false});
        }
        // The order of the pairs is the order of unmounting, System before Data. A missing half is
        // skipped and the other is still requested.
        for (auto [member, what] : {std::pair{sys, "system"}, std::pair{data, "data"}}) {
            if (!member) continue;
            auto bsd = member->bsdName();
            if (!bsd || !disks::byBSDName(*bsd)) continue;
            log().debug(
                fmt::format("unmounting target {} volume {}, device: {}", what, Identity::nameOf(*member), *bsd));
            requests.push_back({*bsd, false});
        }
    }
    if (requests.empty()) return;
    // Requests are sent and not awaited; they run in order on the default queue.
    platform::dispatch::Queue::global(platform::dispatch::QoS::Default).async([requests] {
        // Each result is dropped, so a failed unmount neither stops the next request nor reaches
        // the caller.
        for (const auto& r : requests) {
            disks::UnmountOptions o;
            o.force = r.force;
            (void)disks::unmount(r.bsd, o);
        }
    });
}
