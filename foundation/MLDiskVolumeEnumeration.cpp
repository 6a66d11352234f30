// The disks and volumes of the machine, the list filters and the order of volumes.
#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <regex>

#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/URLResourceValues.h"

namespace disks = platform::disks;
using Ptr = MLDiskVolume::Ptr;

// Uses the same hash test as isEqual(), but takes the hash of v once instead of once per member.
bool volumeSetContains(const MLDiskVolume::VolumeSet& set, const MLDiskVolume& v) {
    size_t h = v.hash();
    for (const auto& m : set)
        if (m->hash() == h) return true;
    return false;
}

// Each key is worked out once and sorted beside its volume, since making a key runs a regular
// expression. Volumes with equal keys keep their order. The pointers must not be null.
void sortByDiskIdentifier(std::vector<Ptr>& volumes) {
    std::vector<std::pair<int64_t, Ptr>> keyed;
    keyed.reserve(volumes.size());
    for (auto& v : volumes) keyed.emplace_back(v->diskIdentifierSortKey(), v);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < volumes.size(); ++i) volumes[i] = keyed[i].second;
}

// Weighs the numbers of a name by level: the first by 1000, the second by 100, the third by 10. So
// disk3 gives 3000, disk3s2 gives 3000 + 200 = 3200, and disk3s1s1 gives 3000 + 100 + 10 = 3110,
// placing a snapshot after its volume. A disk without a device name gets 0.
int64_t MLDiskVolume::diskIdentifierSortKey() const {
    auto b = bsdName();
    if (!b) return 0;
    // Names of the disk3s1s1 form carry their order in their numbers. Kernel
    // names do not (sda1 and sdb1 share their digits; nvme0n1 looks like a
    // partition), so they are ordered by the whole disk's unit and the
    // partition number instead.
    static const std::regex macForm("^disk[0-9]+(s[0-9]+)*$");
    std::vector<double> pieces;
    if (std::regex_match(*b, macForm)) {
        std::string cur;
        // The added letter ends the last run of digits, which would otherwise not be stored.
        for (char c : *b + "x") {
            if (c >= '0' && c <= '9')
                cur += c;
            else if (!cur.empty()) {
                pieces.push_back(std::stod(cur));
                cur.clear();
            }
        }
    } else {
        pieces.push_back(static_cast<double>(daDisk_.unit));
        // For unit 2 and partition 3 the key is 2000 + 300 = 2300; the whole disk has no second
        // piece and stays at 2000, ahead of its partitions.
        if (daDisk_.partition) pieces.push_back(*daDisk_.partition);
    }
    double sum = 0;
    for (size_t i = 0; i < pieces.size(); ++i) sum += pieces[i] * 1000.0 / std::pow(10.0, static_cast<double>(i));
    return static_cast<int64_t>(sum);
}

MLDiskVolume::VolumeSet MLDiskVolume::localDiskSet() {
    // Each volume's hash is taken once: it reads the mounted volume's name.
    VolumeSet set;
    std::vector<size_t> hashes;
    for (auto& d : disks::list()) {
        auto v = initWithDADisk(std::move(d));
        size_t h = v->hash();
        // Of several records with the same hash the first one listed is kept.
        if (std::find(hashes.begin(), hashes.end(), h) != hashes.end()) continue;
        hashes.push_back(h);
        set.push_back(std::move(v));
    }
    return set;
}

std::vector<Ptr> MLDiskVolume::localDisks() {
    auto list = localDiskSet();
    // VolumeSet and the returned list are the same vector type, so the set is sorted in place.
    sortByDiskIdentifier(list);
    return list;
}

std::vector<Ptr> MLDiskVolume::localMountedVolumes() {
    std::vector<Ptr> out;
    for (auto& v : localDisks())
        if (v->isMounted()) out.push_back(v);
    return out;
}

std::vector<Ptr> MLDiskVolume::localBrowsableVolumes() {
    std::vector<Ptr> out;
    // The path can be read without a test because the list holds mounted volumes. A volume that
    // gives no answer is left out, as is one that says no.
    for (auto& v : localMountedVolumes())
        if (boolResourceValue(*v->volumePathURL(), URLResourceKey::volumeIsBrowsable) == std::optional<bool>(true))
            out.push_back(v);
    sortByDiskIdentifier(out);
    return out;
}

// The role alone decides, and the ascending order of the browsable list is kept.
std::vector<Ptr> MLDiskVolume::localBrowsableCoalescedVolumes() {
    std::vector<Ptr> out;
    for (auto& v : localBrowsableVolumes())
        if (v->volumeRole() != VolumeRole::data) out.push_back(v);
    return out;
}

// Returns a new object over the matching disk, with its slots still unread. If several disks share
// the UUID, the first in disk order is taken.
Ptr MLDiskVolume::localDiskWithVolumeUUID(const UUID& uuid) {
    for (auto& v : localDisks())
        if (v->volumeUUID() == uuid) return initWithDADisk(v->daDisk());
    return nullptr;
}

// Compares device names through parentBSDName(), so no parent object is made for the disks being
// filtered. The order of the input is kept.
std::vector<Ptr> MLDiskVolume::volumesWithParent(const std::vector<Ptr>& volumes, const MLDiskVolume& v) {
    std::vector<Ptr> out;
    auto want = v.bsdName();
    for (const auto& m : volumes)
        if (m->parentBSDName() == want) out.push_back(m);
    return out;
}

// Compares device names, not hashes, which spares reading the localized name of each member.
MLDiskVolume::VolumeSet MLDiskVolume::volumesOtherThan(const VolumeSet& volumes, const MLDiskVolume& v) {
    VolumeSet out;
    auto name = v.bsdName();
    for (const auto& m : volumes)
        if (m->bsdName() != name) out.push_back(m);
    return out;
}

std::vector<Ptr> MLDiskVolume::mountedVolumesWithNamePrefix(const std::string& prefix) {
    std::vector<Ptr> out;
    for (auto& v : localMountedVolumes()) {
        // The image test comes from the disk layer, so a volume from an attached image is skipped
        // whatever its folder is called.
        if (v->imagePath()) continue;
        auto p = v->path();
        // The folder name is compared, not the volume name, and case matters. An empty prefix
        // matches each volume that gets this far.
        if (p && p->lastPathComponent().starts_with(prefix)) out.push_back(v);
    }
    return out;
}

std::vector<Ptr> MLDiskVolume::mountedVolumesWithNamePrefix(const MLDiskImageFile& image) {
    return mountedVolumesWithNamePrefix(image.name());
}
