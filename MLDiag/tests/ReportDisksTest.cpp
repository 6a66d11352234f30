// Golden texts of the report's program, disk and registry sections (1 to 4 and
// 10 to 13) and of the diskutil appendix (14, 15), over fixture disks and
// fixture registries.
#include <gtest/gtest.h>

#include "MLDiag/DiagnosticsReport.h"
#include "MLDiag/tests/DiagWorld.h"
#include "platform/disks/Fixture.h"

using namespace diagtest;

namespace {
// The identifiers are fixed because the sections print them, and the golden texts would otherwise
// differ from run to run.
const char* kGroup = "11111111-2222-3333-4444-555555555555";
const char* kSys = "0A0A0A0A-0000-0000-0000-000000000001";
const char* kData = "0A0A0A0A-0000-0000-0000-000000000005";
const char* kTwin = "0C0C0C0C-0000-0000-0000-00000000000C";
const char* kLong = "0D0D0D0D-0000-0000-0000-00000000000D";
const char* kGuidA = "AAAAAAAA-0000-4000-8000-000000000001";

// Members are built in the order they are declared, and the report is built from the output and
// the settings, so it has to stay last.
struct Report {
    ReportOutput out = ReportOutput::capture();
    SettingsManager settings;
    DiagnosticsReport report;
    explicit Report(const DiagWorld& w) : settings(w.settingsFolder()), report(out, settings, DiskutilOptions{}) {}
    // The text goes through the world's normalizing before it is compared with fixed or golden
    // text.
    std::string take(const DiagWorld& w) { return w.normalized(out.text()); }
};

// A startup container with a volume group, two volumes sharing one UUID, one
// without a UUID, and an HFS volume whose BSD name is ten characters long.
plist::Array machine(DiagWorld& w) {
    plist::Array e;
    e.push_back(wholeDisk("disk0", "APPLE SSD"));
    e.push_back(wholeDisk("disk3", "AppleAPFSMedia", "disk0"));
    // This changes the entry pushed last, so it must directly follow the line that adds disk3.
    e.back().find("Media")->set(disks::kIOUUID, "C0C0C0C0-0000-0000-0000-000000000003");
    // This volume and the next carry the same group, but only the Data volume is mounted.
    e.push_back(volume({.bsd = "disk3s1", .name = "Macintosh HD", .uuid = kSys, .role = "System", .group = kGroup}));
    e.push_back(volume({.bsd = "disk3s5",
                        .name = "Macintosh HD - Data",
                        .uuid = kData,
                        .role = "Data",
                        .group = kGroup,
                        .mountedAt = w.mountDir("Macintosh HD - Data")}));
    e.push_back(volume({.bsd = "disk3s6", .name = "Twin A", .uuid = kTwin}));
    e.push_back(volume({.bsd = "disk3s7", .name = "Twin B", .uuid = kTwin}));
    // No UUID at all is a different case from a shared one, and the UUID sections have to cope
    // with both.
    e.push_back(volume({.bsd = "disk3s8", .name = "No UUID", .uuid = std::nullopt}));
    e.push_back(wholeDisk("disk12", "External"));
    e.push_back(volume({.bsd = "disk12s105", .name = "Long", .uuid = kLong, .kind = "hfs"}));
    return e;
}
}  // namespace

TEST(ReportVersion, VersionTextFromTheInformationList) {
    plist::Value full, noSource;
    full.set("CFBundleShortVersionString", "1.0.0");
    full.set("CurrentProjectVersion", "100");
    full.set("SourceVersion", "4711");
    noSource.set("CFBundleShortVersionString", "1.0.0");
    noSource.set("CurrentProjectVersion", "100");
    // A missing key leaves its place empty while the blank, the parentheses and the dash stay. An
    // empty list therefore gives " (-)" and not an empty text.
    EXPECT_EQ(versionText(full), "1.0.0 (100-4711)");
    EXPECT_EQ(versionText(noSource), "1.0.0 (100-)");
    EXPECT_EQ(versionText(plist::Value()), " (-)");

    DiagWorld w("mldiag-version");
    w.useFixture({});
    Report r(w);
    r.report.versionSection(noSource);
    EXPECT_EQ(r.take(w), "Tallow Brook Diagnostics version: 1.0.0 (100-), macOS \n\n");
}

TEST(ReportDisks, NoDisksAtAll) {
    DiagWorld w("mldiag-nodisks");
    w.useFixture({});
    w.writeRegistry({});
    Report r(w);
    // The sections append to one output, so the order of these calls is the order of the expected
    // text.
    r.report.localDisksSection();
    r.report.registrySection();
    r.report.registryDuplicatesSection();
    r.report.resolvableGUIDsSection();
    r.report.sameGUIDSection();
    r.report.volumeUUIDSection();
    r.report.duplicateUUIDSection();
    std::string t = r.take(w);
    // The table is taken from the manager itself, so this test fixes where it stands in the report
    // and not how it looks. With no volumes the duplicates section still prints an empty
    // dictionary, "[:]".
    std::string registryTable = MLDiskManager::sharedInstance().guidMapDump();
    EXPECT_EQ(t,
              "Cataloging local disks and volumes\n\n"
              "\nKnown Volume Registry\n\n" +
                  registryTable +
                  "\n"
                  "Checking for duplicates in known Volume Registry\n\n"
                  "No duplicate GUID entries found\n\n"
                  "\nResolvable GUIDs for local disks\n"
                  "\nLocal disks sorted by volume UUID\n\n"
                  "\nDuplicate Volume UUIDs\n"
                  "[:]\n"
                  "\n\n");
}

TEST(ReportDisks, MachineWithGroupTwinsAndOddNames) {
    DiagWorld w("mldiag-disks");
    w.useFixture(machine(w));
    // The group's Data volume is registered: its System volume maps to the same GUID.
    w.writeRegistry({{kGuidA, DiagWorld::bookmark("Macintosh HD - Data", kData)}});
    Report r(w);
    // The golden file holds these five sections in this order; a call added or moved here changes
    // its text.
    r.report.localDisksSection();
    r.report.resolvableGUIDsSection();
    r.report.sameGUIDSection();
    r.report.volumeUUIDSection();
    r.report.duplicateUUIDSection();
    expectGolden("disk-sections", r.take(w));
}

TEST(ReportDiskutil, AppendixAndPerDiskDetailsFromTheStandIn) {
    DiagWorld w("mldiag-appendix");
    w.useFixture(machine(w));
    w.writeRegistry({});
    Report r(w);
    // The returned optional carries a failure, so no value means that the catalog was built and
    // may be read below.
    ASSERT_FALSE(r.report.buildCatalog().has_value());
    std::string progress = r.take(w);
    // One dot is printed for each disk: the fixture has three whole disks and six volumes, which
    // makes nine.
    EXPECT_NE(progress.find(".........\n**** complete: 9 disks cataloged ****\n"), std::string::npos) << progress;
    // A disk that comes after the catalog was built.
    ASSERT_TRUE(disks::fixture::edit(
        w.fixture(), [](plist::Value& root) { root.find("Disks")->append(wholeDisk("disk20", "Late")); }));
    // A second report starts with an empty output, free of the progress text. It is handed the
    // earlier catalog, so disk20 is among the local disks but unknown to the catalog.
    Report later(w);
    later.report.setCatalog(*r.report.catalog());
    later.report.diskutilSection();
    later.report.perDiskSection();
    std::string t = later.take(w);
    // The slice ends at the first per-disk marker, so the golden file covers the appendix alone.
    expectGolden("diskutil-appendix", between(t, "\ndiskutil all disks:", "\n>>>>"));
    // One block per local disk, each with the disk utility's dictionary or the null text.
    size_t blocks = 0;
    // Moving on by one character after each match keeps the loop from finding the same marker
    // again.
    for (size_t p = 0; (p = t.find("\n>>>>>>>>>>>>>>>>>>>>\n\n", p)) != std::string::npos; ++p) ++blocks;
    // The nine disks of the fixture and the late one give ten blocks.
    EXPECT_EQ(blocks, 10u);
    std::string s5 = between(t, "\n>>>>>>>>>>>>>>>>>>>>\n\nVolume: \u201CMacintosh HD - Data", "\n<<<");
    EXPECT_NE(s5.find("\n\ndiskutil info\n {\n    APFSRoles = "), std::string::npos) << s5;
    EXPECT_NE(s5.find("    DeviceIdentifier = disk3s5;\n"), std::string::npos) << s5;
    EXPECT_NE(s5.find("\n\nMLDisk debug description\n "), std::string::npos) << s5;
    std::string late = between(t, "\n>>>>>>>>>>>>>>>>>>>>\n\nDisk: \u201CLate", "\n<<<");
    // The late disk has no entry in the older catalog, so its block prints the null text in place
    // of a dictionary.
    EXPECT_NE(late.find("\n\ndiskutil info\n <null>\n"), std::string::npos) << late;
    // The last five characters are the closing marker with its two newlines, so nothing may be
    // printed after the final block.
    EXPECT_EQ(t.substr(t.size() - 5), "\n<<<\n");
}
