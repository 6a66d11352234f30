// The Linux backend against real loop devices: what it lists and describes must
// agree with blkid, findmnt and statvfs.
#include "platform/disks/Disks.h"
#include "platform/disks/Internal.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include "tests/support/PrivateVolumesRoot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::disks;

namespace {

// Strips trailing newlines and spaces only, so "ext4\n" becomes "ext4" while inner and leading
// spaces stay. Empty output stays empty, which callers compare against "".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// -n leaves out the header and -f keeps the first match, so a volume mounted twice still gives a
// single line. A device that is not mounted gives "".
std::string findmnt(const std::string& dev, const std::string& col) {
    return trimmed(mltest::run({"findmnt", "-n", "-f", "-o", col, "--source", dev}).out);
}

class LinuxDisks : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so no test meets
        // the null linux_.
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        linux_ = makeLinuxBackend();
    }
    std::unique_ptr<Backend> linux_;
};

struct Case {
    const char* fs;
    // Never null, since the tests dereference it; "" stands for a volume made without a label.
    const char* label;
    bool readOnly;
};

// gtest finds this by argument-dependent lookup and prints the parameter with it, for example:
// btrfs "" ro.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fs << " \"" << c.label << "\"" << (c.readOnly ? " ro" : ""); }

class LinuxVolumes : public LinuxDisks, public ::testing::WithParamInterface<Case> {};

TEST_P(LinuxVolumes, MountedVolumeMatchesBlkidFindmntAndStatvfs) {
    const Case c = GetParam();
    const std::string kind = c.fs;
    // xfs gets a larger image than the other kinds because current mkfs.xfs refuses small file
    // systems.
    mltest::LoopVolume v(kind, kind == "xfs" ? 300 : 128, c.label);
    v.mount(c.readOnly);
    auto d = linux_->byBSDName(v.bsdName());
    ASSERT_TRUE(d) << v.bsdName();
    const auto& desc = d->description;
    EXPECT_TRUE(d->whole);
    EXPECT_EQ(d->wholeDisk, v.bsdName());
    EXPECT_EQ(desc.getString(kDAMediaBSDName), v.bsdName());
    EXPECT_EQ(desc.getString(kDAVolumeKind), kind);
    // The description holds the UUID in upper case, so the helper's spelling is raised before the
    // two are compared.
    EXPECT_EQ(desc.getString(kDAVolumeUUID), detail::upper(v.uuid()));
    // Without a label the key has to be absent; an empty string under it would fail the test.
    if (*c.label)
        EXPECT_EQ(desc.getString(kDAVolumeName), c.label);
    else
        EXPECT_FALSE(desc.contains(kDAVolumeName));
    // The path is compared with the mount table as findmnt reads it, and then with the folder the
    // test itself asked for.
    EXPECT_EQ(desc.getString(kDAVolumePath), findmnt(v.device(), "TARGET"));
    EXPECT_EQ(desc.getString(kDAVolumePath), v.mountPoint().string());
    EXPECT_TRUE(desc.getBool(kDAVolumeMountable));
    EXPECT_TRUE(desc.getBool(kDAMediaWhole));
    EXPECT_TRUE(desc.getBool(kDAMediaEjectable));
    // The fallback is true, so a missing key fails here as well: the description has to say false
    // outright.
    EXPECT_FALSE(desc.getBool(kDADeviceInternal, true));
    EXPECT_EQ(desc.getString(kDADeviceProtocol), "Virtual Interface");
    EXPECT_EQ(desc.getString(kDADeviceModel), "Disk Image");
    // The medium is as large as the image file behind the loop device, with no offset or limit
    // taken off.
    EXPECT_EQ(desc.getInt(kDAMediaSize), static_cast<int64_t>(fs::file_size(v.image())));

    // The image file is named by its whole disk's media.
    auto ip = mediaProperty(*d, kIOImagePath);
    ASSERT_TRUE(ip && ip->isData());
    // The property is raw bytes, not a string, so the path is rebuilt from the whole byte range; a
    // stored terminator would make the comparison fail.
    EXPECT_EQ(std::string(ip->asData().begin(), ip->asData().end()), v.image().string());

    auto f = linux_->volumeFacts(v.mountPoint().string());
    ASSERT_TRUE(f) << f.error().describe();
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(v.mountPoint().c_str(), &sv), 0);
    EXPECT_EQ(f->mountPath, v.mountPoint().string());
    EXPECT_EQ(f->bsdName, v.bsdName());
    EXPECT_EQ(f->fsType, findmnt(v.device(), "FSTYPE"));
    // statvfs counts blocks in units of f_frsize, not f_bsize. The cast comes first so that the
    // product is made in 64 bits: 30000 blocks of 4096 bytes give 122880000.
    EXPECT_EQ(f->totalBytes(), uint64_t(sv.f_blocks) * sv.f_frsize);
    EXPECT_EQ(f->readOnly, c.readOnly);
    // Together with the check before it, this ties the backend's answer both to what was asked for
    // and to what the kernel reports.
    EXPECT_EQ(f->readOnly, (sv.f_flag & ST_RDONLY) != 0);
    EXPECT_EQ(f->volumeUUID, detail::upper(v.uuid()));
    EXPECT_TRUE(f->supportsACLs);
    EXPECT_TRUE(f->caseSensitive);
    EXPECT_TRUE(f->permissionsEnabled);
    EXPECT_TRUE(f->ejectable);
    // btrfs makes inodes as it needs them and has no fixed total to report, so the count must be
    // missing instead of zero. For the others it is the inodes in use: 32768 in all with 32757
    // free gives 11.
    if (kind == "btrfs")
        EXPECT_FALSE(f->fileCount);
    else
        EXPECT_EQ(f->fileCount, uint64_t(sv.f_files - sv.f_ffree));
    if (kind == "xfs" || kind == "ext4") EXPECT_TRUE(f->journaling);
    // Only a writable mount can take the probe file. It is written after the file counts were
    // compared, because it uses one more inode.
    if (!c.readOnly) {
        // A path inside the volume answers for the volume.
        mltest::writeFile(v.mountPoint() / "probe", "x");
        auto inner = linux_->volumeFacts((v.mountPoint() / "probe").string());
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->mountPath, v.mountPoint().string());
    }
    // The added slash checks that a mount path is matched by the folder it names and not by its
    // exact spelling.
    auto byPath = linux_->byMountPath(v.mountPoint().string() + "/");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->bsdName, v.bsdName());
    // The UUID goes in as the helper gives it, without upper(), so the look-up has to accept that
    // spelling too.
    auto byUUID = linux_->byVolumeUUID(v.uuid());
    ASSERT_TRUE(byUUID);
    EXPECT_EQ(byUUID->bsdName, v.bsdName());
    auto byDev = linux_->byDevicePath(v.device());
    ASSERT_TRUE(byDev);
    EXPECT_EQ(byDev->bsdName, v.bsdName());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinuxVolumes,
                         ::testing::Values(Case{"ext4", "Backup", false}, Case{"ext4", "", false},
                                           Case{"xfs", "XfsVol", false}, Case{"btrfs", "Snaps", false},
                                           Case{"btrfs", "", true}, Case{"ext4", "ReadOnly", true}),
                         [](const auto& info) {
                             // gtest needs names that are unique and made of letters, digits and
                             // underscores. The last part matters: the labels "Backup" and
                             // "ReadOnly" both give ext4_labelled, and only _rw and _ro tell them
                             // apart.
                             return std::string(info.param.fs) + (*info.param.label ? "_labelled" : "_unlabelled") +
                                    (info.param.readOnly ? "_ro" : "_rw");
                         });

// With no mount to ask, the name, kind and UUID have to come from the device itself. Mountable
// says that the volume could be mounted, not that it is.
TEST_F(LinuxDisks, UnmountedVolumeHasNoPathButKeepsItsIdentity) {
    mltest::LoopVolume v("ext4", 64, "Offline");
    auto d = linux_->byBSDName(v.bsdName());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->mounted());
    EXPECT_EQ(d->volumeName(), "Offline");
    EXPECT_EQ(d->volumeUUID(), detail::upper(v.uuid()));
    EXPECT_TRUE(d->description.getBool(kDAVolumeMountable));
    EXPECT_FALSE(linux_->byMountPath("/nonexistent-mount"));
}

TEST_F(LinuxDisks, ListHasWholeDisksInNaturalOrderWithTheirChildren) {
    // Two volumes make sure that the listing has at least two whole disks to put in order,
    // whatever else the machine has.
    mltest::LoopVolume a("ext4", 64, "A"), b("xfs", 300, "B");
    auto all = linux_->list();
    std::vector<std::string> wholes;
    for (auto& d : all)
        if (d.whole) wholes.push_back(d.bsdName);
    // Plain string order would put loop10 before loop2; natural order puts it after.
    EXPECT_TRUE(std::is_sorted(wholes.begin(), wholes.end(), [](auto& x, auto& y) { return naturalLess(x, y); }));
    for (auto& d : all) {
        // Partitions take no number of their own. With whole disks loop0, loop1 and sda, sda has
        // unit 2 even when partitions of loop1 stand before it in the listing.
        if (!d.whole) continue;
        // Units follow the order of whole disks.
        EXPECT_EQ(d.unit, std::find(wholes.begin(), wholes.end(), d.bsdName) - wholes.begin());
        EXPECT_EQ(d.description.getInt(kDAMediaBSDUnit), d.unit);
    }
    auto ia = std::find_if(all.begin(), all.end(), [&](auto& d) { return d.bsdName == a.bsdName(); });
    ASSERT_NE(ia, all.end());
    // The file system fills the device without a partition table, so the disk has no children and
    // counts as a leaf.
    EXPECT_TRUE(ia->children.empty());
    EXPECT_TRUE(ia->description.getBool(kDAMediaLeaf));
    // Other tests attach and detach loop devices at the same time, so only
    // this test's own devices are checked for a size.
    for (auto& d : all)
        if (d.bsdName == a.bsdName() || d.bsdName == b.bsdName())
            EXPECT_GT(d.description.getInt(kDAMediaSize), 0) << d.bsdName;
}

TEST_F(LinuxDisks, PartitionedImageListsItsPartitionsUnderTheWholeDisk) {
    // Partitions are numbered from 1 in this order. The second has no label and is never mounted,
    // so one image covers the mounted, read-only and offline cases.
    mltest::PartitionedLoop img({{"ext4", 40, "First"}, {"xfs", 300, ""}, {"btrfs", 130, "Third"}});
    img.mount(1);
    img.mount(3, true);
    auto all = linux_->list();
    // The pointer leads into `all`, so it holds only while that vector is left unchanged. A name
    // not listed gives null.
    auto find = [&](const std::string& n) {
        auto it = std::find_if(all.begin(), all.end(), [&](auto& d) { return d.bsdName == n; });
        return it == all.end() ? nullptr : &*it;
    };
    const Disk* whole = find(img.bsdName());
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->whole);
    EXPECT_EQ(whole->children,
              (std::vector<std::string>{img.partitionBsdName(1), img.partitionBsdName(2), img.partitionBsdName(3)}));
    // A fallback of true makes a missing key fail, as the disk must be marked as no leaf.
    EXPECT_FALSE(whole->description.getBool(kDAMediaLeaf, true));
    EXPECT_EQ(whole->description.getString(kDAMediaContent), "GUID_partition_scheme");
    // -p makes blkid probe the device itself instead of its cache. PTUUID identifies the partition
    // table, not a file system.
    EXPECT_EQ(whole->description.getString(kDAMediaUUID),
              detail::upper(trimmed(mltest::run({"blkid", "-p", "-s", "PTUUID", "-o", "value", img.device()}).out)));
    // The disk carries a partition table, so volume keys belong to its partitions and not to the
    // disk.
    EXPECT_FALSE(whole->description.contains(kDAVolumeKind));
    // The whole disk comes first, its partitions follow in order.
    auto pos = [&](const std::string& n) {
        return std::find_if(all.begin(), all.end(), [&](auto& d) { return d.bsdName == n; }) - all.begin();
    };
    // With the whole disk at place 4, the partitions must stand at 5, 6 and 7. Checking the first
    // and the third leaves room for exactly one entry between them.
    EXPECT_EQ(pos(img.partitionBsdName(1)), pos(img.bsdName()) + 1);
    EXPECT_EQ(pos(img.partitionBsdName(3)), pos(img.bsdName()) + 3);

    const char* kinds[] = {"ext4", "xfs", "btrfs"};
    for (int n = 1; n <= 3; ++n) {
        const Disk* p = find(img.partitionBsdName(n));
        ASSERT_TRUE(p) << n;
        EXPECT_FALSE(p->whole);
        EXPECT_EQ(p->wholeDisk, img.bsdName());
        EXPECT_EQ(p->partition, n);
        // A partition shares the unit of the disk it lies on.
        EXPECT_EQ(p->unit, whole->unit);
        EXPECT_EQ(p->description.getString(kDAVolumeKind), kinds[n - 1]);
        // All three partitions have the same content type, whatever file system they hold; the
        // kind is told apart by kDAVolumeKind.
        EXPECT_EQ(p->description.getString(kDAMediaContent), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        EXPECT_EQ(
            p->description.getString(kDAMediaUUID),
            detail::upper(trimmed(
                mltest::run({"blkid", "-p", "-s", "PART_ENTRY_UUID", "-o", "value", img.partitionDevice(n)}).out)));
        // The image path is found on the whole disk above the partition.
        EXPECT_FALSE(mediaProperty(*p, kIOImagePath, false));
        auto ip = mediaProperty(*p, kIOImagePath, true);
        ASSERT_TRUE(ip && ip->isData());
        EXPECT_EQ(std::string(ip->asData().begin(), ip->asData().end()), img.image().string());
    }
    EXPECT_EQ(find(img.partitionBsdName(1))->mountPath(), img.mountPoint(1).string());
    EXPECT_EQ(find(img.partitionBsdName(1))->volumeName(), "First");
    EXPECT_FALSE(find(img.partitionBsdName(2))->mounted());
    // A missing label gives no name at all, not an empty one.
    EXPECT_FALSE(find(img.partitionBsdName(2))->volumeName());
    EXPECT_EQ(find(img.partitionBsdName(3))->mountPath(), img.mountPoint(3).string());
    auto f3 = linux_->volumeFacts(img.mountPoint(3).string());
    ASSERT_TRUE(f3);
    EXPECT_TRUE(f3->readOnly);
    EXPECT_EQ(f3->bsdName, img.partitionBsdName(3));
    EXPECT_EQ(f3->volumeName, "Third");

    // Looking one partition up gives the same answer as the listing.
    // (Units aside: other tests' disks may come and go in between.)
    auto withoutUnit = [](plist::Value v) {
        v.erase(kDAMediaBSDUnit);
        return v;
    };
    auto one = linux_->byBSDName(img.partitionBsdName(2));
    ASSERT_TRUE(one);
    EXPECT_EQ(withoutUnit(one->description), withoutUnit(find(img.partitionBsdName(2))->description));
    // A full device path must be accepted as well as the bare name.
    auto w = linux_->byBSDName("/dev/" + img.bsdName());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->children, whole->children);
    EXPECT_EQ(withoutUnit(w->description), withoutUnit(whole->description));

    // The unit of one disk looked up is its place in the listing, whenever no
    // disk came or went while both were read.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto names = [](const std::vector<Disk>& disks) {
            std::vector<std::string> n;
            for (const auto& d : disks) n.push_back(d.bsdName);
            return n;
        };
        auto before = linux_->list();
        auto alone = linux_->byBSDName(img.partitionBsdName(2));
        auto after = linux_->list();
        if (names(before) != names(after)) continue;
        // The partition was looked up, but the unit is read from its whole disk, which shares it.
        auto listed = std::find_if(after.begin(), after.end(), [&](auto& d) { return d.bsdName == img.bsdName(); });
        ASSERT_NE(listed, after.end());
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->unit, listed->unit);
        // The fallback -1 can match no unit, as units are places counted from 0, so a missing key
        // fails.
        EXPECT_EQ(alone->description.getInt(kDAMediaBSDUnit, -1), listed->unit);
        break;
    }
}

// A look-up by mount path reads the mount table and that one device; it must
// answer as the listing does for every way a caller names a mount.
TEST_F(LinuxDisks, LookUpByMountPathAnswersAsTheListing) {
    mltest::PartitionedLoop img({{"ext4", 40, "ByPathOne"}, {"ext4", 40, "ByPathTwo"}});
    img.mount(1);
    img.mount(2);
    mltest::LoopVolume whole("ext4", 32, "ByPathWhole");
    whole.mount();
    mltest::TempDir dir("mldisks-bypath");
    fs::create_symlink(img.mountPoint(2), dir / "link");
    // The same volume mounted a second time: the listing names its first mount.
    fs::create_directories(dir / "bind");
    ASSERT_EQ(mltest::run({"mount", "--bind", whole.mountPoint().string(), (dir / "bind").string()}).status, 0);
    // Locals are destroyed in reverse order, so the bind mount is gone before `dir` and `whole`
    // are torn down. That also holds when an ASSERT leaves the test early.
    struct Unbind {
        fs::path at;
        ~Unbind() { mltest::run({"umount", at.string()}); }
    } unbind{dir / "bind"};
    fs::create_directories(whole.mountPoint() / "inner");

    // Takes a fresh listing at each call and compares paths as exact text, so it needs the path in
    // the form the backend reports.
    auto listed = [&](const std::string& path) -> std::optional<std::string> {
        for (const auto& d : linux_->list())
            if (d.mountPath() && *d.mountPath() == path) return d.bsdName;
        return std::nullopt;
    };
    struct Case {
        const char* what;
        std::string path;
        // nullopt means that the look-up must find nothing.
        std::optional<std::string> bsdName;
    } cases[] = {
        {"a partition", img.mountPoint(1).string(), img.partitionBsdName(1)},
        {"another partition of that disk", img.mountPoint(2).string(), img.partitionBsdName(2)},
        {"a whole-disk volume, with a trailing slash", whole.mountPoint().string() + "/", whole.bsdName()},
        {"through a link to the mount point", (dir / "link").string(), img.partitionBsdName(2)},
        {"the second mount of a volume", (dir / "bind").string(), std::nullopt},
        {"a folder inside a volume", (whole.mountPoint() / "inner").string(), std::nullopt},
        {"a path that is no mount", (dir / "nothing").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = linux_->byMountPath(c.path);
        // Presence is compared first, so past the next line both optionals hold a value and can be
        // dereferenced.
        ASSERT_EQ(d.has_value(), c.bsdName.has_value());
        if (!d) continue;
        EXPECT_EQ(d->bsdName, *c.bsdName);
        // Asks with the path in the answer, not the one given: for "link" the listing knows only
        // the folder it leads to, and a trailing slash would not match either.
        EXPECT_EQ(listed(*d->mountPath()), *c.bsdName);
        auto one = linux_->byBSDName(*c.bsdName);
        ASSERT_TRUE(one);
        // Units aside: other tests' disks may come and go in between.
        auto withoutUnit = [](plist::Value v) {
            v.erase(kDAMediaBSDUnit);
            // Compared as text, so a mismatch prints both descriptions in readable form.
            return plist::toOpenStep(v);
        };
        EXPECT_EQ(withoutUnit(d->description), withoutUnit(one->description));
        EXPECT_EQ(d->children, one->children);
    }
}

TEST_F(LinuxDisks, MountAndUnmountThroughTheBackend) {
    mltest::LoopVolume v("ext4", 64, "Mountable");
    mltest::TempDir at("mldisks-mnt");
    MountOptions o;
    // Nothing creates "vol" beforehand, so the backend has to make the folder itself.
    o.mountPoint = (at.path() / "vol").string();
    auto mp = linux_->mount(v.bsdName(), o);
    ASSERT_TRUE(mp) << mp.error().describe();
    EXPECT_EQ(*mp, *o.mountPoint);
    EXPECT_EQ(findmnt(v.device(), "TARGET"), *o.mountPoint);
    EXPECT_EQ(linux_->byBSDName(v.bsdName())->mountPath(), *o.mountPoint);
    // Mounting a mounted volume answers where it is.
    EXPECT_EQ(linux_->mount(v.bsdName(), {}).value_or(""), *o.mountPoint);
    ASSERT_TRUE(linux_->unmount(v.bsdName(), {}));
    EXPECT_EQ(findmnt(v.device(), "TARGET"), "");
    // The volume is already unmounted, so a second unmount has to report failure.
    EXPECT_FALSE(linux_->unmount(v.bsdName(), {}));
    EXPECT_FALSE(linux_->mount("loop-none-such", {}));
}

class LinuxDisksVolumesRoot : public mltest::PrivateVolumesRoot {
protected:
    LinuxDisksVolumesRoot() : PrivateVolumesRoot("mldisks-root") {}
    void SetUp() override {
        // Checked before the base class sets anything up, so a skipped run prepares no root.
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        PrivateVolumesRoot::SetUp();
    }
};

TEST_F(LinuxDisksVolumesRoot, TheFolderMadeForAVolumeGoesWithItsUnmount) {
    auto linux_ = makeLinuxBackend();
    mltest::LoopVolume v("ext4", 64, "Goes Away");
    // With no mount point given, the backend chooses a folder directly under the private root and
    // has to remove it again on unmount.
    auto mp = linux_->mount(v.bsdName(), {});
    ASSERT_TRUE(mp) << mp.error().describe();
    EXPECT_EQ(std::filesystem::path(*mp).parent_path(), root);
    ASSERT_TRUE(linux_->unmount(v.bsdName(), {}));
    EXPECT_FALSE(std::filesystem::exists(*mp));

    // A folder the caller named stays, and so does one under the root that
    // still holds something once the volume is gone.
    MountOptions o;
    // This folder does not exist yet either. It is kept because the caller named it, no matter who
    // created it.
    o.mountPoint = (dir.path() / "named").string();
    ASSERT_TRUE(linux_->mount(v.bsdName(), o));
    ASSERT_TRUE(linux_->unmount(v.bsdName(), {}));
    EXPECT_TRUE(std::filesystem::is_directory(*o.mountPoint));

    auto busy = root / "Busy";
    // The mounted volume hides this folder, and it shows again after the unmount. Removing the
    // mount point with all it holds would lose what was underneath.
    std::filesystem::create_directories(busy / "underneath");
    o.mountPoint = busy.string();
    ASSERT_TRUE(linux_->mount(v.bsdName(), o));
    ASSERT_TRUE(linux_->unmount(v.bsdName(), {}));
    EXPECT_TRUE(std::filesystem::is_directory(busy / "underneath"));
}

// Collects a watch's events for the test thread.
class Collector {
public:
    // Runs on the watch's side while the test thread waits, so the event is copied in under the
    // lock before the waiter is woken.
    void operator()(const Event& e) {
        std::lock_guard l(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Waits up to `limit` for an event of `kind` on `bsd` (that `also` accepts).
    std::optional<Event> waitFor(EventKind kind, const std::string& bsd, std::chrono::milliseconds limit,
                                 std::function<bool(const Event&)> also = {}) {
        // The condition is tested before the first wait, so an event that came earlier counts too.
        // Events are searched from the oldest and stay in the list, which is why tests call
        // clear() between steps. After `limit` with no match the result is empty.
        std::unique_lock l(m_);
        std::optional<Event> found;
        cv_.wait_for(l, limit, [&] {
            for (auto& e : events_)
                if (e.kind == kind && e.disk.bsdName == bsd && (!also || also(e))) {
                    // Copied while the lock is held, because a later event may make the vector
                    // grow and move its elements.
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Lists what did arrive, for the message of a failed wait.
    std::string dump() {
        std::lock_guard l(m_);
        std::string s;
        for (auto& e : events_) s += std::string(eventKindName(e.kind)) + " " + e.disk.bsdName + "; ";
        return s;
    }
    void clear() {
        std::lock_guard l(m_);
        events_.clear();
    }

private:
    // Guards events_, which the callback and the test thread share.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

TEST_F(LinuxDisks, MountUnmountAndRelabelEachGiveTheirEvent) {
    mltest::LoopVolume v("ext4", 64, "Before");
    auto c = std::make_shared<Collector>();
    // The callback holds its own share of the collector, so the collector lives as long as the
    // callback does.
    auto w = linux_->watch([c](const Event& e) { (*c)(e); }, {});
    // The watch answers within half a second (its 400 ms label tick at worst);
    // the limit leaves room for a machine busy with other tests.
    const auto second = std::chrono::milliseconds(5000);

    v.mount();
    auto m = c->waitFor(EventKind::VolumeMounted, v.bsdName(), second);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->newPath, v.mountPoint().string());
    // Mounting gives two events. Either may come first, since each wait searches everything
    // collected so far.
    auto dc = c->waitFor(EventKind::DescriptionChanged, v.bsdName(), second);
    ASSERT_TRUE(dc);
    EXPECT_NE(std::find(dc->changedKeys.begin(), dc->changedKeys.end(), kDAVolumePath), dc->changedKeys.end());
    c->clear();

    ASSERT_EQ(mltest::run({"e2label", v.device(), "After"}).status, 0);
    auto r = c->waitFor(EventKind::VolumeRenamed, v.bsdName(), second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->oldName, "Before");
    EXPECT_EQ(r->newName, "After");
    c->clear();

    // Kept before the unmount, because the event is compared with it afterwards.
    std::string was = v.mountPoint().string();
    v.unmount();
    auto u = c->waitFor(EventKind::VolumeUnmounted, v.bsdName(), second);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->oldPath, was);
    c->clear();

    // Relabelling an unmounted volume changes its description.
    ASSERT_EQ(mltest::run({"e2label", v.device(), "Offline"}).status, 0);
    auto ch = c->waitFor(EventKind::DescriptionChanged, v.bsdName(), second);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->disk.volumeName(), "Offline");
    // The whole list is compared: a new label on an unmounted volume may change the name and no
    // other key.
    EXPECT_EQ(ch->changedKeys, std::vector<std::string>{kDAVolumeName});
}

TEST_F(LinuxDisks, RelabellingAMountedBtrfsIsSeen) {
    mltest::LoopVolume v("btrfs", 128, "Old");
    v.mount();
    auto c = std::make_shared<Collector>();
    auto w = linux_->watch([c](const Event& e) { (*c)(e); }, {});
    // A mounted btrfs takes its new label through the mount point; the tool refuses the device
    // path while it is mounted.
    ASSERT_EQ(mltest::run({"btrfs", "filesystem", "label", v.mountPoint().string(), "New"}).status, 0);
    auto r = c->waitFor(EventKind::VolumeRenamed, v.bsdName(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->newName, "New");
}

TEST_F(LinuxDisks, AttachAndDetachGiveAppearedAndDisappeared) {
    mltest::LoopVolume v("ext4", 64, "Comes");
    // The helper attaches the image when it is made, so it is detached first and the watch starts
    // without it.
    v.detach();
    auto c = std::make_shared<Collector>();
    WatchOptions o;
    auto w = linux_->watch([c](const Event& e) { (*c)(e); }, o);
    v.attach();
    // Other tests attach loop devices too: ours is the one of our image.
    auto ours = [&](const Event& e) {
        auto ip = e.disk.media[kIOImagePath];
        return ip.isData() && std::string(ip.asData().begin(), ip.asData().end()) == v.image().string();
    };
    auto a = c->waitFor(EventKind::DiskAppeared, v.bsdName(), std::chrono::milliseconds(5000), ours);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->disk.volumeName(), "Comes");
    // Saved while the device is attached, to name it once it is gone.
    std::string name = v.bsdName();
    v.detach();
    // The filter reads the image path from the event, so a disappearance must still carry the
    // media of the disk that left.
    EXPECT_TRUE(c->waitFor(EventKind::DiskDisappeared, name, std::chrono::milliseconds(5000), ours)) << c->dump();
}

TEST_F(LinuxDisks, AQuickDetachAndAttachIsStillADisappearanceAndAnAppearance) {
    mltest::LoopVolume v("ext4", 64, "Twice");
    auto c = std::make_shared<Collector>();
    auto w = linux_->watch([c](const Event& e) { (*c)(e); }, {});
    std::string before = v.bsdName();
    auto ours = [&](const Event& e) {
        auto ip = e.disk.media[kIOImagePath];
        return ip.isData() && std::string(ip.asData().begin(), ip.asData().end()) == v.image().string();
    };
    // Nothing waits between the two steps, and the image may get the same loop name back.
    // Comparing device names before and after would then show no change, yet both events are due.
    v.detach();
    v.attach();
    EXPECT_TRUE(c->waitFor(EventKind::DiskDisappeared, before, std::chrono::milliseconds(5000), ours)) << c->dump();
    EXPECT_TRUE(c->waitFor(EventKind::DiskAppeared, v.bsdName(), std::chrono::milliseconds(5000), ours)) << c->dump();
}

TEST_F(LinuxDisks, ExistingDisksAreReportedOnRequestAndEventsCanGoToAQueue) {
    mltest::LoopVolume v("ext4", 64, "Present");
    auto c = std::make_shared<Collector>();
    WatchOptions o;
    // The volume was attached before the watch began, so without this no appearance would be due
    // for it.
    o.reportExisting = true;
    o.queue = dispatch::Queue::serial("com.fennik.mirrorlark.tests.disks");
    auto w = linux_->watch([c](const Event& e) { (*c)(e); }, o);
    // The name is enough here: the volume stays attached throughout, so no other test can hold its
    // loop device.
    auto a = c->waitFor(EventKind::DiskAppeared, v.bsdName(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->disk.volumeName(), "Present");
}

TEST(NaturalOrder, DigitRunsCompareAsNumbers) {
    EXPECT_TRUE(naturalLess("loop2", "loop10"));
    EXPECT_FALSE(naturalLess("loop10", "loop2"));
    // The letters decide before any digits are reached: 'l' comes before 'n'.
    EXPECT_TRUE(naturalLess("loop9", "nvme0n1"));
    EXPECT_TRUE(naturalLess("sda", "sdb"));
    EXPECT_TRUE(naturalLess("sda2", "sda10"));
    // Equal names are not less than each other, as std::is_sorted and the sorting algorithms
    // require.
    EXPECT_FALSE(naturalLess("sda", "sda"));
    // A name comes before its longer forms, which puts a disk ahead of its partitions.
    EXPECT_TRUE(naturalLess("sda", "sda1"));
}

}  // namespace
