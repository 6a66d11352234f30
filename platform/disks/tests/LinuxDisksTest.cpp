// The Linux backend against real loop devices: what it lists and describes must
// agree with blkid, findmnt and statvfs.
#include "platform/disks/Disks.h"
#include "platform/disks/Internal.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::disks;

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string findmnt(const std::string& dev, const std::string& col) {
    return trimmed(mltest::run({"findmnt", "-n", "-f", "-o", col, "--source", dev}).out);
}

class LinuxDisks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        linux_ = makeLinuxBackend();
    }
    std::unique_ptr<Backend> linux_;
};

struct Case {
    const char* fs;
    const char* label;
    bool readOnly;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.fs << " \"" << c.label << "\"" << (c.readOnly ? " ro" : ""); }

class LinuxVolumes : public LinuxDisks, public ::testing::WithParamInterface<Case> {};

TEST_P(LinuxVolumes, MountedVolumeMatchesBlkidFindmntAndStatvfs) {
    const Case c = GetParam();
    const std::string kind = c.fs;
    mltest::LoopVolume v(kind, kind == "xfs" ? 300 : 128, c.label);
    v.mount(c.readOnly);
    auto d = linux_->byBSDName(v.bsdName());
    ASSERT_TRUE(d) << v.bsdName();
    const auto& desc = d->description;
    EXPECT_TRUE(d->whole);
    EXPECT_EQ(d->wholeDisk, v.bsdName());
    EXPECT_EQ(desc.getString(kDAMediaBSDName), v.bsdName());
    EXPECT_EQ(desc.getString(kDAVolumeKind), kind);
    EXPECT_EQ(desc.getString(kDAVolumeUUID), detail::upper(v.uuid()));
    if (*c.label) EXPECT_EQ(desc.getString(kDAVolumeName), c.label);
    else EXPECT_FALSE(desc.contains(kDAVolumeName));
    EXPECT_EQ(desc.getString(kDAVolumePath), findmnt(v.device(), "TARGET"));
    EXPECT_EQ(desc.getString(kDAVolumePath), v.mountPoint().string());
    EXPECT_TRUE(desc.getBool(kDAVolumeMountable));
    EXPECT_TRUE(desc.getBool(kDAMediaWhole));
    EXPECT_TRUE(desc.getBool(kDAMediaEjectable));
    EXPECT_FALSE(desc.getBool(kDADeviceInternal, true));
    EXPECT_EQ(desc.getString(kDADeviceProtocol), "Virtual Interface");
    EXPECT_EQ(desc.getString(kDADeviceModel), "Disk Image");
    EXPECT_EQ(desc.getInt(kDAMediaSize), static_cast<int64_t>(fs::file_size(v.image())));

    // The image file is named by its whole disk's media.
    auto ip = mediaProperty(*d, kIOImagePath);
    ASSERT_TRUE(ip && ip->isData());
    EXPECT_EQ(std::string(ip->asData().begin(), ip->asData().end()), v.image().string());

    auto f = linux_->volumeFacts(v.mountPoint().string());
    ASSERT_TRUE(f) << f.error().describe();
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(v.mountPoint().c_str(), &sv), 0);
    EXPECT_EQ(f->mountPath, v.mountPoint().string());
    EXPECT_EQ(f->bsdName, v.bsdName());
    EXPECT_EQ(f->fsType, findmnt(v.device(), "FSTYPE"));
    EXPECT_EQ(f->totalBytes(), uint64_t(sv.f_blocks) * sv.f_frsize);
    EXPECT_EQ(f->readOnly, c.readOnly);
    EXPECT_EQ(f->readOnly, (sv.f_flag & ST_RDONLY) != 0);
    EXPECT_EQ(f->volumeUUID, detail::upper(v.uuid()));
    EXPECT_TRUE(f->supportsACLs);
    EXPECT_TRUE(f->caseSensitive);
    EXPECT_TRUE(f->permissionsEnabled);
    EXPECT_TRUE(f->ejectable);
    if (kind == "btrfs") EXPECT_FALSE(f->fileCount);
    else EXPECT_EQ(f->fileCount, uint64_t(sv.f_files - sv.f_ffree));
    if (kind == "xfs" || kind == "ext4") EXPECT_TRUE(f->journaling);
    if (!c.readOnly) {
        // A path inside the volume answers for the volume.
        mltest::writeFile(v.mountPoint() / "probe", "x");
        auto inner = linux_->volumeFacts((v.mountPoint() / "probe").string());
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->mountPath, v.mountPoint().string());
    }
    auto byPath = linux_->byMountPath(v.mountPoint().string() + "/");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->bsdName, v.bsdName());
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
                             return std::string(info.param.fs) + (*info.param.label ? "_labelled" : "_unlabelled") +
                                    (info.param.readOnly ? "_ro" : "_rw");
                         });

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
    mltest::LoopVolume a("ext4", 64, "A"), b("xfs", 300, "B");
    auto all = linux_->list();
    std::vector<std::string> wholes;
    for (auto& d : all)
        if (d.whole) wholes.push_back(d.bsdName);
    EXPECT_TRUE(std::is_sorted(wholes.begin(), wholes.end(), [](auto& x, auto& y) { return naturalLess(x, y); }));
    for (auto& d : all) {
        if (!d.whole) continue;
        // Units follow the order of whole disks.
        EXPECT_EQ(d.unit, std::find(wholes.begin(), wholes.end(), d.bsdName) - wholes.begin());
        EXPECT_EQ(d.description.getInt(kDAMediaBSDUnit), d.unit);
    }
    auto ia = std::find_if(all.begin(), all.end(), [&](auto& d) { return d.bsdName == a.bsdName(); });
    ASSERT_NE(ia, all.end());
    EXPECT_TRUE(ia->children.empty());
    EXPECT_TRUE(ia->description.getBool(kDAMediaLeaf));
    // Other tests attach and detach loop devices at the same time, so only
    // this test's own devices are checked for a size.
    for (auto& d : all)
        if (d.bsdName == a.bsdName() || d.bsdName == b.bsdName())
            EXPECT_GT(d.description.getInt(kDAMediaSize), 0) << d.bsdName;
}

TEST(NaturalOrder, DigitRunsCompareAsNumbers) {
    EXPECT_TRUE(naturalLess("loop2", "loop10"));
    EXPECT_FALSE(naturalLess("loop10", "loop2"));
    EXPECT_TRUE(naturalLess("loop9", "nvme0n1"));
    EXPECT_TRUE(naturalLess("sda", "sdb"));
    EXPECT_TRUE(naturalLess("sda2", "sda10"));
    EXPECT_FALSE(naturalLess("sda", "sda"));
    EXPECT_TRUE(naturalLess("sda", "sda1"));
}

}  // namespace
