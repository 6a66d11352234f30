// The diskutil catalog: the identifier order, the builder's steps and
// failures over scripted diskutil answers, and the stand-in's verbs over the
// fixture and Linux backends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "MLDiag/DiskutilCatalog.h"
#include "MLDiag/tests/DiagWorld.h"

using namespace diagtest;

namespace {
const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

// A diskutil that answers each verb with a file of the folder (or fails when
// the file is missing): listFileSystems, list, info-ID, apfs.
struct ScriptedDiskutil {
    mltest::TempDir dir{"mldiag-du"};
    std::string path() const { return (dir.path() / "diskutil").string(); }
    // Writes the shell script that plays diskutil and makes it executable. "info -plist disk0"
    // answers with the file info-disk0, since the identifier is the third argument. Other verbs
    // use the first argument alone, so "apfs listVolumeGroups -plist" answers with the file apfs.
    // Without a file the script writes to standard error and exits with 1.
    ScriptedDiskutil() {
        mltest::writeFile(dir.path() / "diskutil",
                          "#!/bin/sh\nd=$(dirname \"$0\")\n"
                          "case \"$1\" in\n"
                          "  info) f=\"$d/info-$3\" ;;\n"
                          "  *) f=\"$d/$1\" ;;\n"
                          "esac\n"
                          "[ -f \"$f\" ] || { echo \"no answer for $1\" >&2; exit 1; }\n"
                          "cat \"$f\"\n");
        ::chmod((dir.path() / "diskutil").c_str(), 0755);
    }
    // Replaces an earlier answer to the same verb, so a test can call standard() and then change
    // one piece.
    void answer(const std::string& verb, const plist::Value& v) {
        mltest::writeFile(dir.path() / verb, plist::toXML(v));
    }
    // For answers that are not property lists: the script still exits with 0, and only the parsing
    // fails.
    void answerText(const std::string& verb, const std::string& text) { mltest::writeFile(dir.path() / verb, text); }
    // groups tells the builder whether to ask for volume groups as well.
    DiskutilOptions options(bool groups = true) const { return DiskutilOptions{path(), groups}; }

    // A small, complete machine: two disks.
    void standard() {
        plist::Array fsList;
        for (auto [name, p] : {std::pair{"APFS", "APFS"}, std::pair{"ExFAT", "ExFAT"}}) {
            plist::Value e;
            e.set("UserVisibleName", name);
            e.set("Personality", p);
            fsList.push_back(e);
        }
        answer("listFileSystems", plist::Value(fsList));
        // Listed in descending order on purpose: the catalog can only show disk0 first if the
        // builder sorts.
        answer("list", layout({"disk1", "disk0"}));
        for (auto id : {"disk0", "disk1"}) {
            plist::Value i;
            i.set("DeviceIdentifier", id);
            answer(std::string("info-") + id, i);
        }
        // An empty dictionary is enough for the volume groups step to succeed.
        answer("apfs", plist::Value(plist::Dict{}));
    }
    // A layout with the keys the builder requires. Each identifier is entered as a whole disk
    // without partitions, and there are no volumes.
    static plist::Value layout(const std::vector<std::string>& ids) {
        plist::Value l;
        plist::Array all, parts;
        for (auto& i : ids) {
            all.emplace_back(i);
            plist::Value p;
            p.set("DeviceIdentifier", i);
            parts.push_back(p);
        }
        l.set("AllDisks", all);
        l.set("AllDisksAndPartitions", parts);
        l.set("WholeDisks", all);
        l.set("VolumesFromDisks", plist::Array{});
        return l;
    }
};
}  // namespace

TEST(DiskIdentifierSortKey, WorkedValues) {
    struct Case {
        std::optional<std::string> id;
        int64_t key;
    };
    // The unit weighs 1000, and the first three "s" numbers 100, 10 and 1. So disk3s1s1 is 3000 +
    // 100 + 10 = 3110, and disk5s3s7s9s4 is 5000 + 300 + 70 + 9 = 5379, its fourth part adding
    // nothing. Numbers are not capped at 9: disk1s10 is 1000 + 1000 = 2000, the same as disk2. A
    // missing identifier, or one without digits, gives 0.
    for (const Case& c :
         {Case{std::nullopt, 0}, Case{"disk0", 0}, Case{"disk0s1", 100}, Case{"disk1", 1000}, Case{"disk1s2", 1200},
          Case{"disk1s10", 2000}, Case{"disk2", 2000}, Case{"disk3s1s1", 3110}, Case{"disk4s12", 5200},
          Case{"disk10", 10000}, Case{"disk5s3s7s9s4", 5379}, Case{"nodigits", 0}})
        EXPECT_EQ(diskIdentifierSortKey(c.id), c.key) << c.id.value_or("(none)");
}

TEST(DiskIdentifierSortKey, StableAmongEqualKeys) {
    // disk1s10 and disk2 share the key 2000, so they must keep the order they came in. The second
    // list holds the same pair the other way round, which rules out a tie broken by name. disk9
    // before disk10 shows that numbers, not texts, are compared.
    std::vector<std::string> ids{"disk9", "disk10", "disk1s10", "disk2"};
    sortDiskIdentifiers(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"disk1s10", "disk2", "disk9", "disk10"}));
    std::vector<std::string> swapped{"disk2", "disk1s10"};
    sortDiskIdentifiers(swapped);
    EXPECT_EQ(swapped, (std::vector<std::string>{"disk2", "disk1s10"}));
}

TEST(DiskIdentifierSortKey, KernelNamesOrderByUnitAndPartition) {
    DiagWorld w("mldiag-sortfix");
    // Fixture names that are not of the diskN form take the layer's numbers.
    plist::Array e{wholeDisk("sdb", "B"), wholeDisk("sda", "A"), volume({.bsd = "sda2", .name = "Two", .uuid = {}}),
                   volume({.bsd = "sda10", .name = "Ten", .uuid = {}})};
    // The names sda2 and sda10 do not follow the diskNsM form, so parent and partition number are
    // given as fields of the fixture entries.
    e[2].set("Parent", "sda");
    e[2].set("Partition", 2);
    e[3].set("Parent", "sda");
    e[3].set("Partition", 10);
    w.useFixture(e);
    std::vector<std::string> ids{"sdb", "sda10", "sda2", "sda"};
    sortDiskIdentifiers(ids);
    auto sda = disks::byBSDName("sda"), sdb = disks::byBSDName("sdb");
    ASSERT_TRUE(sda && sdb);
    // The expected order rests on sda having the lower unit, although the fixture lists sdb first.
    ASSERT_LT(sda->unit, sdb->unit);
    // Partition 10 of unit 0 weighs as much as unit 1 (tenfold steps), so sdb
    // and sda10 tie and keep their given order, as disk1s10 and disk2 do.
    EXPECT_EQ(ids, (std::vector<std::string>{"sda", "sda2", "sdb", "sda10"}));
    EXPECT_EQ(diskIdentifierSortKey("sda2"), 200);
    EXPECT_EQ(diskIdentifierSortKey("sdb"), 1000);
}

TEST(DiskutilCatalogBuild, CompleteCatalogWithProgressLines) {
    ScriptedDiskutil du;
    du.standard();
    ReportOutput out = ReportOutput::capture();
    auto c = buildDiskutilCatalog(out, du.options());
    ASSERT_TRUE(c.has_value()) << c.error().text;
    // The whole text is compared, so an extra or reordered line fails too. The line of dots has
    // one dot per disk, here two.
    EXPECT_EQ(out.text(),
              "**** Collecting file system personalities ****\n"
              "... APFS\n"
              "... ExFAT\n"
              "**** Collecting disk layout from diskutil ****\n"
              "**** Cataloging disks from diskutil ****\n"
              "..\n"
              "**** complete: 2 disks cataloged ****\n");
    EXPECT_EQ(c->allDisks, (std::vector<std::string>{"disk0", "disk1"}));
    EXPECT_EQ(c->wholeDisks, (std::vector<std::string>{"disk0", "disk1"}));
    EXPECT_EQ(c->personalities.at("APFS"), "APFS");
    ASSERT_TRUE(c->diskInfo("disk1"));
    EXPECT_EQ(c->diskInfo("disk1")->getString("DeviceIdentifier"), "disk1");
    // An identifier that was never listed yields no entry rather than an error.
    EXPECT_FALSE(c->diskInfo("disk7"));
    ASSERT_TRUE(c->volumeGroups);
}

TEST(DiskutilCatalogBuild, PersonalityDroppedByALaterEntryWithoutOne) {
    ScriptedDiskutil du;
    du.standard();
    plist::Value a, b, nameless;
    a.set("UserVisibleName", "Shared");
    a.set("Personality", "One");
    b.set("UserVisibleName", "Shared");
    nameless.set("Personality", "Orphan");
    // Entries are taken in order: the first maps Shared to One, the second has the same name
    // without a personality and removes it again, and the third has no name to file it under.
    du.answer("listFileSystems", plist::Value(plist::Array{a, b, nameless}));
    ReportOutput out = ReportOutput::capture();
    auto c = buildDiskutilCatalog(out, du.options());
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->personalities.empty());
    // Not even the first entry leaves a progress line, so the names are printed from the finished
    // map and not while it is being filled.
    EXPECT_EQ(out.text().find("... "), std::string::npos);
}

TEST(DiskutilCatalogBuild, OneDiskWithoutInformationIsLeftOut) {
    ScriptedDiskutil du;
    du.standard();
    // The command itself succeeds here but its output does not parse. The build goes on without
    // this disk, prints an error line and counts only the disks it has information for.
    du.answerText("info-disk1", "not a property list");
    ReportOutput out = ReportOutput::capture();
    auto c = buildDiskutilCatalog(out, du.options());
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(out.text().find("Error retrieving info for disk: disk1\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("**** complete: 1 disks cataloged ****\n"), std::string::npos);
    EXPECT_FALSE(c->diskInfo("disk1"));
    EXPECT_TRUE(c->diskInfo("disk0"));
}

TEST(DiskutilCatalogBuild, VolumeGroupsOnlyFromTenFifteenOn) {
    ScriptedDiskutil du;
    du.standard();
    ::unlink((du.dir.path() / "apfs").c_str());
    {
        // With the apfs answer deleted, asking for volume groups would fail. A successful build
        // without a "No plist" line shows that the verb was not run when the option is off.
        ReportOutput out = ReportOutput::capture();
        auto c = buildDiskutilCatalog(out, du.options(false));
        ASSERT_TRUE(c.has_value());
        EXPECT_FALSE(c->volumeGroups);
        EXPECT_EQ(out.text().find("No plist"), std::string::npos);
    }
    ReportOutput out = ReportOutput::capture();
    // The same missing answer with the option on fails the whole build, unlike a single disk
    // without information. The error names the command, and the printed line lists its arguments.
    auto c = buildDiskutilCatalog(out, du.options(true));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text, "diskutil apfs listVolumeGroups -plist");
    EXPECT_NE(out.text().find("No plist returned for invocation with arguments: [\"apfs\", \"listVolumeGroups\", "
                              "\"-plist\"]\n"),
              std::string::npos);
}

// Each case starts from the complete standard answers and breaks one of them, so the failure can
// come only from that step. error is the exact text of the returned error; printed is a part of
// the report output.
TEST(DiskutilCatalogBuild, FailuresNameTheirStep) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDiskutil&)> change;
        const char* error;
        const char* printed;
    };
    auto layoutWithout = [](const char* key, plist::Value replacement = {}) {
        // Captures by value, because the returned function runs only after layoutWithout has
        // returned and its parameters are gone.
        return [key, replacement](ScriptedDiskutil& du) {
            auto l = ScriptedDiskutil::layout({"disk0", "disk1"});
            l.erase(key);
            // A none value means that the key stays missing; any other value takes its place, for
            // a key that is present with the wrong content.
            if (!replacement.isNone()) l.set(key, replacement);
            du.answer("list", l);
        };
    };
    std::vector<Case> cases{
        {"no file systems", [](ScriptedDiskutil& du) { ::unlink((du.dir.path() / "listFileSystems").c_str()); },
         "diskutil listFileSystesm -plist failed",
         "No plist returned for invocation with arguments: [\"listFileSystems\", \"-plist\"]\n"
         "**** No file systesm found ****\n"},
        {"file systems not an array",
         [](ScriptedDiskutil& du) { du.answer("listFileSystems", plist::Value(plist::Dict{})); },
         "diskutil listFileSystesm -plist failed", "**** No file systesm found ****\n"},
        {"no layout", [](ScriptedDiskutil& du) { ::unlink((du.dir.path() / "list").c_str()); }, "diskutil list -plist",
         "No plist returned for invocation with arguments: [\"list\", \"-plist\"]\n"},
        {"layout without AllDisks", layoutWithout("AllDisks"), "diskutil info -plist <disk id> for all <disk id>",
         "Unable to collect all disks using diskutil\n"},
        {"AllDisks not texts", layoutWithout("AllDisks", plist::Value(plist::Array{plist::Value(3)})),
         "diskutil info -plist <disk id> for all <disk id>", "Unable to collect all disks using diskutil\n"},
        {"no AllDisksAndPartitions", layoutWithout("AllDisksAndPartitions"), "AllDisksAndPartitions", ""},
        {"no WholeDisks", layoutWithout("WholeDisks"), "WholeDisks", ""},
        {"no VolumesFromDisks", layoutWithout("VolumesFromDisks"), "VolumesFromDisks", ""},
    };
    for (const auto& c : cases) {
        // A new folder and script for each case, so that a deleted or altered answer does not
        // carry over to the next one.
        ScriptedDiskutil du;
        du.standard();
        c.change(du);
        ReportOutput out = ReportOutput::capture();
        auto r = buildDiskutilCatalog(out, du.options());
        ASSERT_FALSE(r.has_value()) << c.what;
        // The kind is missing in every case, also when a value is there but has the wrong type.
        EXPECT_EQ(r.error().kind, SerializationError::Kind::missing) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
        // Only a part is looked for, since the steps before the failing one have already printed
        // their own lines.
        EXPECT_NE(out.text().find(c.printed), std::string::npos) << c.what << "\n" << out.text();
    }
}

TEST(DiskutilCatalogBuild, EmptyDiskListCatalogsNothing) {
    ScriptedDiskutil du;
    du.standard();
    // An empty AllDisks is a valid answer, unlike a missing one. The line of dots is then just its
    // line feed, which gives the blank line in the expected text.
    du.answer("list", ScriptedDiskutil::layout({}));
    ReportOutput out = ReportOutput::capture();
    auto c = buildDiskutilCatalog(out, du.options());
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(out.text().find("**** Cataloging disks from diskutil ****\n\n**** complete: 0 disks cataloged ****\n"),
              std::string::npos)
        << out.text();
}

// --- The stand-in's verbs -------------------------------------------------------

namespace {
std::string diskutilTool() { return std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/diskutil"; }

// For calls that must succeed; tests of refused arguments use mltest::run directly to see the
// status and standard error. When the output does not parse, the failure is recorded and a none
// value returned, so the test carries on with its own checks.
plist::Value runVerb(const std::vector<std::string>& args) {
    std::vector<std::string> argv{diskutilTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = mltest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = plist::parse(std::string_view(r.out));
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : plist::Value();
}

const char* kG1 = "11111111-2222-3333-4444-555555555555";

// One plain disk and one APFS container. In the container are a System and Data pair in one group,
// a nested volume below the System one, and Preboot. Tests depend on the order of the entries and
// on the identifiers.
plist::Array containerFixture(DiagWorld& w) {
    plist::Array e;
    e.push_back(wholeDisk("disk0", "APPLE SSD"));
    e.push_back(wholeDisk("disk3", "AppleAPFSMedia", "disk0s2"));
    // e[1] is disk3. wholeDisk gives each entry a Media dictionary, so find has something to
    // return.
    e[1].find("Media")->set(disks::kIOUUID, "C0C0C0C0-0000-0000-0000-000000000003");
    e.push_back(volume({.bsd = "disk3s1",
                        .name = "Macintosh HD",
                        .uuid = "0A0A0A0A-0000-0000-0000-000000000001",
                        .role = "System",
                        .group = kG1}));
    // Same name, role and group as disk3s1; only the identifier, nested one level deeper, and the
    // UUID differ. It checks that the group listing does not take it as another member.
    e.push_back(volume({.bsd = "disk3s1s1",
                        .name = "Macintosh HD",
                        .uuid = "0A0A0A0A-0000-0000-0000-000000000011",
                        .role = "System",
                        .group = kG1}));
    e.push_back(volume({.bsd = "disk3s2",
                        .name = "Preboot",
                        .uuid = "0A0A0A0A-0000-0000-0000-000000000002",
                        .role = "PreBoot",
                        .group = "00000000-0000-0000-0000-000000000000"}));
    // The only mounted volume of the fixture, which gives the info verb a mount point to report.
    e.push_back(volume({.bsd = "disk3s5",
                        .name = "Macintosh HD - Data",
                        .uuid = "0A0A0A0A-0000-0000-0000-000000000005",
                        .role = "Data",
                        .group = kG1,
                        .mountedAt = w.mountDir("Data")}));
    return e;
}
}  // namespace

TEST(DiskutilStandIn, FixtureContainersAndGroups) {
    DiagWorld w("mldiag-verbs");
    w.useFixture(containerFixture(w));
    auto groups = runVerb({"apfs", "listVolumeGroups", "-plist"});
    const auto& containers = groups["Containers"];
    ASSERT_EQ(containers.size(), 1u) << plist::toOpenStep(groups);
    EXPECT_EQ(containers[0].getString("ContainerReference"), "disk3");
    EXPECT_EQ(containers[0].getString("APFSContainerUUID"), "C0C0C0C0-0000-0000-0000-000000000003");
    const auto& g = containers[0]["VolumeGroups"];
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].getString("APFSVolumeGroupUUID"), kG1);
    const auto& vols = g[0]["Volumes"];
    ASSERT_EQ(vols.size(), 2u);  // the sealed snapshot and the group-less Preboot are no members
    EXPECT_EQ(vols[0].getString("DeviceIdentifier"), "disk3s1");
    EXPECT_EQ(vols[0].getString("Role"), "System");
    EXPECT_EQ(vols[0].getString("DiskUUID"), "0A0A0A0A-0000-0000-0000-000000000001");
    EXPECT_EQ(vols[1].getString("DeviceIdentifier"), "disk3s5");
    EXPECT_EQ(vols[1].getString("Role"), "Data");

    auto layout = runVerb({"list", "-plist"});
    std::vector<std::string> all;
    for (const auto& v : layout["AllDisks"].asArray()) all.push_back(v.asString());
    // In the order of the sort keys: 0, 3000, 3100, 3110, 3200 and 3500.
    EXPECT_EQ(all, (std::vector<std::string>{"disk0", "disk3", "disk3s1", "disk3s1s1", "disk3s2", "disk3s5"}));
    EXPECT_EQ(layout["WholeDisks"].size(), 2u);
    // All four volumes count here, including the nested one and Preboot, which the group listing
    // leaves out.
    EXPECT_EQ(layout["VolumesFromDisks"].size(), 4u);
    // Index 1 because disk0 comes first.
    const auto& container = layout["AllDisksAndPartitions"][1];
    EXPECT_EQ(container.getString("DeviceIdentifier"), "disk3");
    EXPECT_EQ(container["APFSVolumes"].size(), 4u);
    // The store comes from the RegistryParent given to disk3; the fixture has no entry for disk0s2
    // itself.
    EXPECT_EQ(container["APFSPhysicalStores"][0].getString("DeviceIdentifier"), "disk0s2");

    auto info = runVerb({"info", "-plist", "disk3s5"});
    EXPECT_EQ(info.getString("DeviceIdentifier"), "disk3s5");
    EXPECT_EQ(info.getString("VolumeName"), "Macintosh HD - Data");
    EXPECT_EQ(info.getString("VolumeUUID"), "0A0A0A0A-0000-0000-0000-000000000005");
    // The folder that mountDir created under this world's VolumesRoot while the fixture was built.
    EXPECT_EQ(info.getString("MountPoint"), w.volumesRoot().string() + "/Data");
    EXPECT_EQ(info.getString("ParentWholeDisk"), "disk3");
    EXPECT_EQ(info.getString("FilesystemType"), "apfs");

    // An unknown disk must fail with a nonzero status and exactly this line, not answer with an
    // empty dictionary.
    auto missing = mltest::run({diskutilTool(), "info", "-plist", "disk42"});
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.err, "Could not find disk: disk42\n");

    auto fsList = runVerb({"listFileSystems", "-plist"});
    // One matching entry is enough for each flag, whatever else is listed and in whatever order.
    // The ext4 check needs a running kernel that offers ext4.
    bool apfs = false, ext4 = false;
    for (const auto& e : fsList.asArray()) {
        apfs |= e.getString("Personality") == "apfs";
        ext4 |= e.getString("Personality") == "ext4";
    }
    EXPECT_TRUE(apfs);  // the fixture's volumes bring theirs
    EXPECT_TRUE(ext4);  // the kernel's
}

TEST(DiskutilStandIn, LinuxHasNoContainers) {
    DiagWorld w("mldiag-verbs-linux");
    auto groups = runVerb({"apfs", "listVolumeGroups", "-plist"});
    EXPECT_TRUE(groups.isDict());
    // The key is absent altogether, not present with an empty array.
    EXPECT_FALSE(groups.contains("Containers"));
    for (auto bad : std::vector<std::vector<std::string>>{{"list"}, {"info", "-plist"}, {"apfs", "list"}}) {
        std::vector<std::string> argv{diskutilTool()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
}

TEST(DiskutilStandIn, LinuxLoopVolumeListedWithItsFacts) {
    // Setting up a loop device and mounting it needs root, so this comes before the world and the
    // volume are created.
    ML_REQUIRE_ROOT();
    DiagWorld w("mldiag-verbs-loop");
    mltest::LoopVolume v("ext4", 32, "DUList");
    // Mounted before the listing is taken, since the mount point is among the facts checked.
    v.mount();
    auto layout = runVerb({"list", "-plist"});
    // The machine's own disks may be listed as well, so the volume is looked up by its device name
    // instead of by position or number of entries.
    bool listed = false;
    for (const auto& e : layout["AllDisksAndPartitions"].asArray())
        if (e.getString("DeviceIdentifier") == v.bsdName()) {
            listed = true;
            EXPECT_EQ(e.getString("VolumeName"), "DUList");
            EXPECT_EQ(e.getString("MountPoint"), v.mountPoint().string());
        }
    EXPECT_TRUE(listed);
    bool volume = false;
    for (const auto& e : layout["VolumesFromDisks"].asArray()) volume |= e.asString() == v.bsdName();
    EXPECT_TRUE(volume);
    auto info = runVerb({"info", "-plist", v.bsdName()});
    // The expected text goes through UUID, so it has the form uuidString writes, whatever letter
    // case v.uuid() uses.
    EXPECT_EQ(info.getString("VolumeUUID"), UUID::fromString(v.uuid())->uuidString());
    EXPECT_EQ(info.getString("FilesystemType"), "ext4");
    EXPECT_EQ(info.getString("DeviceNode"), v.device());
}
