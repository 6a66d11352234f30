// Bookmarks of volumes and image files, and volume references.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLVolumeReference.h"
#include "foundation/VolumeBookmark.h"
#include "platform/Bookmark.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
using mltest::LoopVolume;

namespace {
// Checks that a bookmark taken from a mounted volume can be read from its bytes alone and resolved
// to wherever the volume is mounted next, and that image files and volume references give absent
// values when there is nothing to find. The loop tests need root: they attach an image, take the
// volume by its BSD name, and save the bookmark's bytes before they unmount. The main bundle path,
// the configuration variable and the registry lookup are shared by the whole process, so a test
// that changes one sets it back.
std::string upper(std::string s) {
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
// The process id makes a clash between parallel runs unlikely. The remainder is at most five
// digits, which keeps labels within the 16 bytes ext4 allows: "MLVMNoBook" and five digits make
// 15.
std::string unique(const char* base) { return std::string(base) + std::to_string(getpid() % 100000); }

// A private configuration whose LogFile the test reads.
struct LogToFile {
    mltest::TempDir dir{"mlvm-log"};
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    std::string file = (dir.path() / "log").string();
    // The file is written and the variable set before the reload, which is what makes the
    // configuration take them up. A failed write is an EXPECT, as gtest's ASSERT macros return and
    // do not compile in a constructor.
    LogToFile() {
        plist::Value cfg;
        cfg.set("LogFile", file);
        std::string p = (dir.path() / "platform.plist").string();
        EXPECT_TRUE(plist::writeFile(p, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", p.c_str(), 1);
        platform::Config::reloadForTesting();
    }
    // Unsets the variable before the reload, so that the configuration read next no longer comes
    // from this object's file.
    ~LogToFile() {
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    // Reads the file anew on each call, so messages logged since the last call show up. Before
    // anything is logged there may be no file, which reads as empty text.
    std::string text() const { return fs::exists(file) ? mltest::readFile(file) : std::string(); }
};
}  // namespace

TEST(VolumeBookmarkLoop, ReadsBackWithoutMountingAndResolvesAfterARemount) {
    ML_REQUIRE_ROOT();
    std::string label = unique("MLVMBook");
    LoopVolume lv("ext4", 24, label);
    lv.mount();
    auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
    ASSERT_TRUE(v);
    auto b = VolumeBookmark::initWithDiskVolume(*v);
    ASSERT_TRUE(b);
    std::string uuid = upper(lv.uuid());
    EXPECT_EQ(b->volumeName(), label);
    EXPECT_EQ(b->volumeLocalizedName(), label);
    EXPECT_EQ(b->volumeUUIDString(), uuid);
    EXPECT_EQ(b->volumeIsEjectable(), true);
    EXPECT_EQ(b->volumeRealUUIDString(), uuid);
    EXPECT_FALSE(b->volumeGroupUUIDString());  // set as absent, bookmarked all the same
    // Taken while the volume is mounted; the checks after the unmount start from these bytes and
    // not from v or b.
    std::vector<uint8_t> data = b->bookmark();

    lv.unmount();
    mltest::TempDir elsewhere("mlvm-remount");
    auto stored = VolumeBookmark::initWithBookmarkData(data);
    ASSERT_TRUE(stored);
    // Read back from the data alone, the volume unmounted.
    EXPECT_EQ(stored->volumeName(), label);
    EXPECT_EQ(stored->volumeUUIDString(), uuid);
    EXPECT_EQ(stored->volumeIsEjectable(), true);
    // The live bookmark did have this value, so a caller who needs it must take it before only the
    // bytes are left.
    EXPECT_FALSE(stored->volumeRealUUIDString());  // the five standard keys only
    // An absent value keeps its label and padding with nothing after them, and the last line has
    // no newline.
    EXPECT_EQ(stored->description(), "  volumeName:            " + label + "\n" + "  volumeLocalizedName:   " + label +
                                         "\n" + "  volumeUUIDString:      " + uuid + "\n" +
                                         "  volumeRealUUIDString:  \n"
                                         "  volumeMediaUUIDString: \n"
                                         "  volumeGroupUUIDString: ");
    EXPECT_FALSE(platform::bookmark::resolve(data).has_value());  // not mounted, not asked to mount

    // Mounted at another directory than before, so the path stored in the bookmark is out of date.
    // The volume must still be found, and the result marked stale.
    lv.mount(false, elsewhere.path());
    auto r = platform::bookmark::resolve(data);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->path, elsewhere.path().string());
    EXPECT_TRUE(r->stale);
    auto again = MLDiskVolume::initWithVolumePath(FileURL::directory(r->path));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->volumeUUIDString(), uuid);
    EXPECT_EQ(again->bsdName(), lv.bsdName());
    lv.unmount();
}

TEST(VolumeBookmarkLoop, ResolvingMountsThroughDiskutilWhenAsked) {
    ML_REQUIRE_ROOT();
    LoopVolume lv("ext4", 16, unique("MLVMMnt"));
    lv.mount();
    auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
    auto b = VolumeBookmark::initWithDiskVolume(*v);
    ASSERT_TRUE(b);
    // The volume stays attached but unmounted, so resolving can succeed only if something mounts
    // it.
    lv.unmount();
    // A diskutil of the test's own that records its arguments and mounts the device.
    mltest::TempDir bundle("mlvm-bundle");
    fs::path bin = bundle.path() / "Mirrorlark.app/Contents/Platform/bin";
    fs::create_directories(bin);
    mltest::writeFile(bundle.path() / "Mirrorlark.app/Contents/Info.plist",
                      plist::toXML(plist::Dict{{"CFBundleIdentifier", "com.fennik.Mirrorlark"}}));
    fs::path where = bundle.path() / "mnt";
    fs::create_directories(where);
    // The script is called as "mount" and a device name, so $2 is the name: for "mount loop0" it
    // mounts /dev/loop0 on the directory where. The arguments go to a file first, for the
    // comparison below.
    mltest::writeFile(bin / "diskutil", "#!/bin/sh\necho \"$@\" > '" + (bundle.path() / "args").string() +
                                            "'\nmount /dev/$2 '" + where.string() + "'\n");
    // Without execute permission the script could not be started as a program.
    fs::permissions(bin / "diskutil", fs::perms::owner_all);
    platform::Bundle::setMainBundlePathForTesting(bundle.path() / "Mirrorlark.app");
    auto r = platform::bookmark::resolve(b->bookmark(), {.mount = true});
    // Put back before the ASSERT below, which leaves the test when it fails and would otherwise
    // keep the test's own bundle in force for later tests.
    platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(mltest::readFile(bundle.path() / "args"), "mount " + lv.bsdName() + "\n");
    EXPECT_EQ(r->path, where.string());
    // The script made this mount, not lv, so it is undone by hand. A directory in use as a mount
    // point cannot be removed with the bundle.
    mltest::run({"umount", where.string()});
}

TEST(VolumeBookmarkLoop, UnmountedVolumeHasNoBookmark) {
    ML_REQUIRE_ROOT();
    LogToFile log;
    LoopVolume lv("ext4", 16, unique("MLVMNoBook"));
    auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
    ASSERT_TRUE(v);
    // An unmounted volume is an expected case: the result is null and, as the next line checks, no
    // creation error is logged.
    EXPECT_FALSE(VolumeBookmark::initWithDiskVolume(*v));
    EXPECT_EQ(log.text().find("Error creating MLDiskVolume bookmark"), std::string::npos);
}

// Absent data gives no object, while unreadable data gives an object whose values are all absent.
// A non-null result therefore does not show that the data was a bookmark.
TEST(VolumeBookmarkData, WhatIsNotABookmarkReadsAsNothing) {
    EXPECT_FALSE(VolumeBookmark::initWithBookmarkData(std::nullopt));
    // Text that is no property list, no bytes at all, a list without MLBookmarkFormat, and a list
    // whose MLBookmarkFormat is 2.
    for (std::string junk : {std::string("not a bookmark"), std::string(), plist::toBinary(plist::Dict{{"Path", "/x"}}),
                             plist::toBinary(plist::Dict{{"MLBookmarkFormat", 2}})}) {
        auto b = VolumeBookmark::initWithBookmarkData(std::vector<uint8_t>(junk.begin(), junk.end()));
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->volumeName());
        EXPECT_FALSE(b->volumeIsEjectable());
        EXPECT_EQ(b->description(),
                  "  volumeName:            \n  volumeLocalizedName:   \n  volumeUUIDString:      \n"
                  "  volumeRealUUIDString:  \n  volumeMediaUUIDString: \n  volumeGroupUUIDString: ");
        EXPECT_FALSE(platform::bookmark::resolve(b->bookmark()).has_value());
    }
}

TEST(MLDiskImageFileTest, NamesFlagsAndTexts) {
    mltest::TempDir d("mlvm-image");
    struct Case {
        const char* file;
        const char* name;
        bool writable;
    };
    // Of these names only the one ending in lower-case ".dmg" is read-only; "Backup.DMG" is
    // writable. The name loses just its last extension, so "My.Backup.dmg" gives "My.Backup".
    for (const Case& c : {Case{"Backup.dmg", "Backup", false}, Case{"Backup.DMG", "Backup", true},
                          Case{"Backup.sparseimage", "Backup", true}, Case{"Backup.sparsebundle", "Backup", true},
                          Case{"Backup", "Backup", true}, Case{"My.Backup.dmg", "My.Backup", false}}) {
        // No file is created at these paths, so the name and the flags must come from the path's
        // text alone.
        MLDiskImageFile f(FileURL((d.path() / c.file).string()));
        EXPECT_EQ(f.name(), c.name) << c.file;
        EXPECT_EQ(f.isWritable(), c.writable) << c.file;
        EXPECT_TRUE(f.isDiskImage());
        EXPECT_TRUE(f.isUnMountable());
        EXPECT_FALSE(f.isForeignFileSystem());
        EXPECT_FALSE(f.isTimeMachineVolume());
        EXPECT_FALSE(f.isBootVolume());
        EXPECT_FALSE(f.volumeTotalCapacity());
        EXPECT_FALSE(f.volumeOperatingSystemString());
    }
    // The space tells two forms apart: info() prints the URL, where it is escaped, and
    // description() the plain path.
    FileURL url((d.path() / "Backup 1.dmg").string());
    MLDiskImageFile f(url);
    EXPECT_FALSE(f.isReady());
    EXPECT_EQ(f.info(), "MLDiskImageFile \n   Image Name            : Backup 1 \n   Image Path            : " +
                            url.absoluteString() + "\n   Ready                 : NO");
    // f was made before the file existed, so isReady() has to look at the disk when it is called.
    // An empty file is enough.
    mltest::writeFile(url.path, "");
    EXPECT_TRUE(f.isReady());
    EXPECT_EQ(f.info().substr(f.info().rfind('\n') + 1), "   Ready                 : YES");
    EXPECT_EQ(f.description(), "Disk Image: Backup 1, path: " + url.path);
    EXPECT_EQ(f.debugDescription(), f.description());
    MLDiskImageFile twin(url);
    // Two objects made from one URL hash alike, so the hash cannot rest on the object's address.
    EXPECT_EQ(f.hash(), twin.hash());
    EXPECT_EQ(f.imagePath(), url);
    // Without a path: writable, no identifier.
    f.setPath(std::nullopt);
    EXPECT_TRUE(f.isWritable());
    EXPECT_FALSE(f.volumeIdentifier());
    EXPECT_FALSE(f.imagePath());
    // The file names alone would put x before y, but /a/y.dmg must sort before /b/x.dmg: the order
    // follows the whole path.
    MLDiskImageFile a(FileURL("/b/x.dmg")), b(FileURL("/a/y.dmg"));
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
}

TEST(MLDiskImageFileTest, BookmarkRoundTripAndFailures) {
    LogToFile log;
    mltest::TempDir d("mlvm-imgbook");
    FileURL url((d.path() / "Backup.sparseimage").string());
    mltest::writeFile(url.path, "x");
    MLDiskImageFile f(url);
    EXPECT_TRUE(f.volumeIdentifier().has_value());
    auto data = f.bookmark();
    ASSERT_TRUE(data);
    auto back = MLDiskImageFile::initWithBookmark(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path(), url);
    // Reads a value straight from the bookmark's bytes. This name keeps its extension, unlike
    // name(), which would give "Backup".
    auto values = platform::bookmark::resourceValues(*data, {"NSURLLocalizedNameKey"});
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ((*values)["NSURLLocalizedNameKey"].asString(), "Backup.sparseimage");

    // With the file gone, the old bytes no longer resolve and no new bookmark can be made. Both
    // calls return nothing and each logs a message of its own.
    fs::remove(url.path);
    EXPECT_FALSE(MLDiskImageFile::initWithBookmark(*data));
    EXPECT_NE(log.text().find("Failed to deserialize MLDiskImage bookmark data due to error “"), std::string::npos);
    EXPECT_NE(log.text().find("”, isStale = false"), std::string::npos);
    EXPECT_FALSE(f.bookmark());
    EXPECT_NE(log.text().find("MLDiskImageFile bookmark creation failed: "), std::string::npos);
    // Having no path is logged in other words than having a path whose file is missing, so the log
    // tells the two apart.
    f.setPath(std::nullopt);
    EXPECT_FALSE(f.bookmark());
    EXPECT_NE(log.text().find("MLDiskImageFile bookmark creation failed - alias is nil"), std::string::npos);
}

TEST(MLVolumeReferenceTest, ReferencesToVolumesAndImages) {
    auto guid = *UUID::fromString("6f1c2b3a-0000-4000-8000-00000000abcd");
    // The lookup is static, so one set by an earlier test would still be in force. With none, a
    // GUID reference must come out empty rather than fail.
    MLVolumeReference::setRegistryLookup(nullptr);
    auto unregistered = MLVolumeReference::initWithVolumeGUID(guid);
    EXPECT_FALSE(unregistered.name());
    EXPECT_FALSE(unregistered.path());
    EXPECT_FALSE(unregistered.resolve());
    EXPECT_EQ(unregistered.description(),
              "(MLVolumeReference) name=, path=, reference=volume(6F1C2B3A-0000-4000-8000-00000000ABCD)");
    // initWithReference takes a GUID or a URL. Equal descriptions, here and for the image below,
    // show that it picks the same kind of reference as the specific constructors.
    auto viaReference = MLVolumeReference::initWithReference(guid);
    EXPECT_EQ(viaReference.description(), unregistered.description());

    // The path is kept though no such file exists, while the name and the volume are absent. The
    // description shows the path as it is and the reference with %20 for the space.
    FileURL image("/nonexistent/Backup Copy.dmg");
    auto img = MLVolumeReference::initWithImageURL(image);
    EXPECT_FALSE(img.name());
    EXPECT_EQ(img.path(), image);
    EXPECT_FALSE(img.resolve());
    EXPECT_EQ(img.description(),
              "(MLVolumeReference) name=, path=/nonexistent/Backup Copy.dmg, "
              "reference=image(file:///nonexistent/Backup%20Copy.dmg)");
    EXPECT_EQ(MLVolumeReference::initWithReference(image).description(), img.description());
}

TEST(MLVolumeReferenceTest, RegisteredVolumesTakeTheirNameAndPath) {
    ML_REQUIRE_ROOT();
    std::string label = unique("MLVMRef");
    LoopVolume lv("ext4", 16, label);
    auto guid = UUID::random();
    std::string bsd = lv.bsdName();
    // The lambda holds guid and bsd by reference, so it must be taken out again before these
    // locals go out of scope.
    MLVolumeReference::setRegistryLookup(
        [&](const UUID& g) -> MLDiskVolume::Ptr { return g == guid ? MLDiskVolume::initWithBsdName(bsd) : nullptr; });
    // Attached but not mounted: the disk's volume name, no path.
    auto off = MLVolumeReference::initWithVolumeGUID(guid);
    EXPECT_EQ(off.name(), label);
    EXPECT_FALSE(off.path());
    lv.mount();
    auto on = MLVolumeReference::initWithVolumeGUID(guid);
    EXPECT_EQ(on.name(), label);
    EXPECT_EQ(on.path(), FileURL::directory(lv.mountPoint().string()));
    EXPECT_EQ(on.icon(), "drive-removable-media");
    auto resolved = on.resolve();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->bsdName(), bsd);
    // From here on no registry is set, so the image reference has to find its volume without one.
    MLVolumeReference::setRegistryLookup(nullptr);
    // An image reference resolves to the mounted volume of the image.
    auto img = MLVolumeReference::initWithImageURL(FileURL(lv.image().string()));
    EXPECT_EQ(img.name(), lv.image().filename().string());
    ASSERT_TRUE(img.resolve());
    EXPECT_EQ(img.resolve()->bsdName(), bsd);
}

TEST(VolumeBookmarkLoop, TwoVolumesWithOneUUIDAreNotResolved) {
    ML_REQUIRE_ROOT();
    LoopVolume lv("ext4", 16, unique("MLVMTwin"));
    lv.mount();
    auto b = VolumeBookmark::initWithDiskVolume(*MLDiskVolume::initWithBsdName(lv.bsdName()));
    ASSERT_TRUE(b);
    lv.unmount();
    mltest::TempDir d("mlvm-twin");
    // A byte copy carries the same file system UUID. It is made while the volume is unmounted, so
    // the image is not being changed as it is read.
    fs::copy_file(lv.image(), d.path() / "twin.img");
    auto r = mltest::run({"losetup", "--find", "--show", (d.path() / "twin.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // losetup prints the device it picked and a newline; "/dev/loop7\n" becomes "/dev/loop7", the
    // form needed to detach it.
    std::string twin = r.out.substr(0, r.out.find('\n'));
    // Only the original is mounted. The twin is merely attached, and that must be enough to refuse
    // the bookmark.
    lv.mount();
    auto resolved = platform::bookmark::resolve(b->bookmark());
    // Detached before the ASSERT, which would leave the test on failure with the loop device still
    // attached.
    mltest::run({"losetup", "-d", twin});
    ASSERT_FALSE(resolved.has_value());
    EXPECT_NE(resolved.error().localizedDescription.find("More than one present volume"), std::string::npos);
    // With the twin gone the volume is found again (the kernel lets go of a
    // detached loop device once its last opener closes it).
    bool found = false;
    // Tries up to 40 times with a tenth of a second between, about four seconds in all, and stops
    // at the first success.
    for (int i = 0; i < 40 && !found; ++i) {
        found = platform::bookmark::resolve(b->bookmark()).has_value();
        if (!found) usleep(100000);
    }
    EXPECT_TRUE(found);
}
