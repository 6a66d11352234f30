// The settings scan, the resolution of its volume references through the
// registry, and the golden texts of the settings-consistency sections (5 to 9).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "MLDiag/DiagnosticsReport.h"
#include "MLDiag/tests/DiagWorld.h"

using namespace diagtest;

namespace {
// Volume UUIDs of the fixture's volumes.
const char* kUBackup = "0B000000-0000-0000-0000-000000000001";
const char* kURenamed = "0B000000-0000-0000-0000-000000000002";
const char* kUNewName = "0B000000-0000-0000-0000-000000000003";
const char* kUCafe = "0B000000-0000-0000-0000-000000000004";
const char* kUTwin1 = "0B000000-0000-0000-0000-000000000005";
const char* kUTwin2 = "0B000000-0000-0000-0000-000000000006";
const char* kUUnmounted = "0B000000-0000-0000-0000-000000000007";
// No volume in volumes() carries this UUID. The bookmarks for "Gone" and "Orphan" both point at
// it, so they stand for disks that are registered but not connected.
const char* kUAbsent = "0B000000-0000-0000-0000-0000000000FF";
// Registry GUIDs.
const char* kGBackup = "6B000000-0000-4000-8000-000000000001";
const char* kGOldName = "6B000000-0000-4000-8000-000000000002";
const char* kGNewName = "6B000000-0000-4000-8000-000000000003";
const char* kGCafe = "6B000000-0000-4000-8000-000000000004";
const char* kGTwin1 = "6B000000-0000-4000-8000-000000000005";
const char* kGTwin2 = "6B000000-0000-4000-8000-000000000006";
const char* kGUnmounted = "6B000000-0000-4000-8000-000000000007";
const char* kGGone = "6B000000-0000-4000-8000-000000000008";
const char* kGOrphan = "6B000000-0000-4000-8000-000000000009";
// Well formed but not a key of registry(). That separates a GUID the registry does not know from
// one whose volume is merely absent.
const char* kGUnknown = "6B000000-0000-4000-8000-0000000000FF";

// The same visible name in two encodings: one code point for the accented letter here (5 bytes in
// UTF-8), a plain e plus a combining accent below (6 bytes). A bytewise comparison would call them
// different.
const std::string kCafeNFC = "Caf\u00E9";
const std::string kCafeNFD = "Cafe\u0301";

// The disks as they are now. Several names differ on purpose from those in registry() and in the
// settings packages, and the resolution cases come from these differences. The tests expect the
// bsd names, so renumbering an entry changes their results.
plist::Array volumes(DiagWorld& w) {
    plist::Array e;
    e.push_back(wholeDisk("disk4", "External"));
    e.push_back(volume({.bsd = "disk4s1", .name = "Backup", .uuid = kUBackup, .mountedAt = w.mountDir("Backup")}));
    e.push_back(volume({.bsd = "disk4s2", .name = "New Name", .uuid = kURenamed, .mountedAt = w.mountDir("New Name")}));
    // The registry entry for this UUID already says "Renamed", while the settings still say
    // "Original". The old name is therefore found neither on the disk nor in the registry.
    e.push_back(volume({.bsd = "disk4s3", .name = "Renamed", .uuid = kUNewName}));
    e.push_back(volume({.bsd = "disk4s4", .name = kCafeNFC, .uuid = kUCafe}));
    // Its bookmark says "Twin Name", which is now the name of disk4s6. The two registry entries
    // share one name but lead to different volumes.
    e.push_back(volume({.bsd = "disk4s5", .name = "Other Name", .uuid = kUTwin1}));
    e.push_back(volume({.bsd = "disk4s6", .name = "Twin Name", .uuid = kUTwin2}));
    e.push_back(volume({.bsd = "disk4s7", .name = "Unmounted", .uuid = kUUnmounted}));
    return e;
}

// The registry contents, keyed by GUID text: eleven entries, of which the first nine can be turned
// into references. TheSixCases counts on that nine, so a new valid entry must be counted there
// too.
std::map<std::string, std::vector<uint8_t>> registry() {
    return {
        {kGBackup, DiagWorld::bookmark("Backup", kUBackup)},
        // Made before the volume got its new name.
        {kGOldName, DiagWorld::bookmark("Old Name", kURenamed)},
        // Renewed after its volume was renamed from "Original".
        {kGNewName, DiagWorld::bookmark("Renamed", kUNewName)},
        // The registry keeps the decomposed form, the disk the composed one.
        {kGCafe, DiagWorld::bookmark(kCafeNFD, kUCafe)},
        {kGTwin1, DiagWorld::bookmark("Twin Name", kUTwin1)},
        {kGTwin2, DiagWorld::bookmark("Twin Name", kUTwin2)},
        {kGUnmounted, DiagWorld::bookmark("Unmounted", kUUnmounted)},
        {kGGone, DiagWorld::bookmark("Gone", kUAbsent)},
        {kGOrphan, DiagWorld::bookmark("Orphan", kUAbsent)},
        // Entries no reference can come from.
        {"not-a-guid", DiagWorld::bookmark("Junk", kUBackup)},
        {"6B000000-0000-4000-8000-00000000000A", std::vector<uint8_t>{1, 2, 3}},
    };
}

// Builds the property list of one settings document. An empty optional leaves its keys out
// altogether, which is how a missing target is made. The volume is a plist::Value and not a
// string, so that a test can also store data where a GUID belongs. The key pairs differ in the
// case of the letter after "ML".
plist::Value settings(std::optional<std::pair<plist::Value, std::string>> source,
                      std::optional<std::pair<plist::Value, std::string>> target, std::optional<int64_t> version) {
    plist::Value s;
    if (source) {
        s.set("MLSourceVolume", source->first);
        s.set("MLsourceVolumeName", source->second);
    }
    if (target) {
        s.set("MLTargetVolume", target->first);
        s.set("MLtargetVolumeName", target->second);
    }
    if (version) s.set("MLSessionSettingsVersion", *version);
    s.set("MLRunOnMount", false);
    return s;
}

// The GUID text is passed on unchecked, so malformed text such as "not-a-uuid" can reach a
// document. svr() below needs a valid one.
std::pair<plist::Value, std::string> ref(const char* guid, const std::string& name) {
    return {plist::Value(guid), name};
}

// Writes ten packages, each for one way a document can be read or fail. The order of writing does
// not matter, since the scan is expected in path order, but a package added here shifts the
// indexes and lists in PackagesReferencesAndTheirFailures and changes the golden text.
void writePackages(DiagWorld& w) {
    w.writePackage("Saved Settings/BadGUID.mlsp", settings(ref("not-a-uuid", "X"), ref(kGBackup, "Backup"), 3));
    w.writePackage("Saved Settings/Caf\u00E9.mlsp", settings(ref(kGCafe, kCafeNFC), ref(kGUnmounted, "Unmounted"), 5));
    w.writePackage("Saved Settings/Folder/Outer.mlsp",
                   settings(ref(kGOldName, "Old Name"), ref(kGBackup, "Backup"), 5));
    w.writePackage("Saved Settings/Folder/Outer.mlsp/Inner.mlsp",
                   settings(ref(kGCafe, kCafeNFD), ref(kGGone, "Gone"), 5));
    // The target holds data in place of GUID text. The source before it is valid, which shows what
    // is kept when reading stops halfway.
    w.writePackage("Saved Settings/Image.mlsp",
                   settings(ref(kGBackup, "Backup"), std::pair{plist::Value::data("bookmark"), "Image"}, 5));
    w.writePackage("Saved Settings/NoFile.mlsp", std::nullopt);
    w.writePackage("Saved Settings/Broken.mlsp", std::nullopt);
    mltest::writeFile(w.settingsFolder() / "Saved Settings/Broken.mlsp/Session Settings.mlss", "garbage");
    // One reference on both sides: it must appear once in the reference set.
    w.writePackage("Scheduled Copies/Same.mlsp", settings(ref(kGNewName, "Original"), ref(kGNewName, "Original"), 5));
    // Two near misses: a registered GUID under a second name, and an unregistered GUID under the
    // name of a volume that is present.
    w.writePackage("Scheduled Copies/TwoNames.mlsp",
                   settings(ref(kGBackup, "Backup Copy"), ref(kGUnknown, "Backup"), 5));
    w.writePackage("Scheduled Copies/Twins.mlsp", settings(ref(kGTwin1, "Twin Name"), std::nullopt, 5));
    // Not a package: the ending is tested exactly.
    fs::create_directories(w.settingsFolder() / "Saved Settings/Other.MLSP");
}

// Replaces the dates, which change with each run, before a golden comparison. The date part of the
// pattern is optional, so "created: " with nothing after it also becomes "created: <date>", and
// the golden text does not depend on whether a creation date could be had.
std::string withoutDates(const std::string& text) {
    static const std::regex date(
        "(created|modified): ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000)?");
    return std::regex_replace(text, date, "$1: <date>");
}

// Members are initialised in the order of their declaration, and report is built from out and
// settings. Both must stay declared above it.
struct Report {
    ReportOutput out = ReportOutput::capture();
    SettingsManager settings;
    DiagnosticsReport report;
    explicit Report(const DiagWorld& w) : settings(w.settingsFolder()), report(out, settings, DiskutilOptions{}) {}
};

// Dereferences the parsed UUID without a check, so the text must be a valid UUID.
SettingsVolumeReference svr(const char* guid, const std::string& name) {
    return SettingsVolumeReference{*UUID::fromString(guid), name};
}
}  // namespace

TEST(SettingsScan, MissingSettingsFolder) {
    DiagWorld w("mldiag-nosettings");
    ReportOutput out = ReportOutput::capture();
    SettingsManager m(w.settingsFolder());
    EXPECT_TRUE(m.volumeReferences(out).empty());
    EXPECT_TRUE(m.settingsReferences(out).empty());
    EXPECT_TRUE(m.settingsPackages(out).empty());
    EXPECT_EQ(out.text(), "Failed to collect subpaths\n");  // once: the lists are kept
}

TEST(SettingsScan, PackagesReferencesAndTheirFailures) {
    DiagWorld w("mldiag-scan");
    writePackages(w);
    ReportOutput out = ReportOutput::capture();
    SettingsManager m(w.settingsFolder());
    std::vector<std::string> packages;
    // settingsRelativePath drops the last path component, normally the settings file. The "x"
    // takes its place; without it the package's own name would be cut off.
    for (const auto& p : m.settingsPackages(out)) packages.push_back(m.settingsRelativePath(p.appending("x")));
    EXPECT_EQ(packages,
              (std::vector<std::string>{"Saved Settings/BadGUID.mlsp", "Saved Settings/Broken.mlsp",
                                        "Saved Settings/Caf\u00E9.mlsp", "Saved Settings/Folder/Outer.mlsp",
                                        "Saved Settings/Folder/Outer.mlsp/Inner.mlsp", "Saved Settings/Image.mlsp",
                                        "Saved Settings/NoFile.mlsp", "Scheduled Copies/Same.mlsp",
                                        "Scheduled Copies/Twins.mlsp", "Scheduled Copies/TwoNames.mlsp"}));
    const auto& refs = m.settingsReferences(out);
    // The references follow the package order with Broken and NoFile left out, 10 - 2 = 8. Index 0
    // is therefore BadGUID and index 4 is Image.
    ASSERT_EQ(refs.size(), 8u);  // no file: skipped; not a property list: skipped
    // Compared before volumeReferences is called, so the text holds only what the two calls above
    // wrote. The messages come in package order: Broken, Image, Twins.
    EXPECT_EQ(w.normalized(out.text()),
              " reading file://$W/XDG_DATA_HOME/Mirrorlark/Saved%20Settings/Broken.mlsp/Session%20Settings.mlss\n"
              "Error unable to access MLTargetVolume in settings - may not exist. occurred while accessing volume "
              "information in file://$W/XDG_DATA_HOME/Mirrorlark/Saved%20Settings/Image.mlsp/Session%20Settings.mlss"
              " - skipping\n"
              "Error unable to access MLTargetVolume in settings - may not exist. occurred while accessing volume "
              "information in file://$W/XDG_DATA_HOME/Mirrorlark/Scheduled%20Copies/Twins.mlsp/Session%20Settings.mlss"
              " - skipping\n");
    // A GUID that is no UUID leaves the source empty, silently.
    EXPECT_FALSE(refs[0].source);
    // The unusable source does not stop the reading: target and version are still taken.
    EXPECT_EQ(refs[0].target, svr(kGBackup, "Backup"));
    EXPECT_EQ(refs[0].version, 3);
    // The image target: the source read before it stays, the version is not read.
    EXPECT_EQ(refs[4].source, svr(kGBackup, "Backup"));
    EXPECT_FALSE(refs[4].target);
    EXPECT_FALSE(refs[4].version);
    // Composed and decomposed names are one reference; one GUID with two names two.
    std::vector<std::string> set;
    // The set keeps the order of first appearance, source before target within a document. The
    // documents give 13 references; four repeat an earlier one (Backup twice, the accented name
    // once, Original once), which leaves 9.
    for (const auto& r : m.volumeReferences(out).items()) set.push_back(r.description());
    EXPECT_EQ(
        set, (std::vector<std::string>{"GUID: 6B000000-0000-4000-8000-000000000001, Name: \u201CBackup\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000004, Name: \u201C" + kCafeNFC + "\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000007, Name: \u201CUnmounted\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000002, Name: \u201COld Name\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000008, Name: \u201CGone\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000003, Name: \u201COriginal\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000005, Name: \u201CTwin Name\u201D",
                                       "GUID: 6B000000-0000-4000-8000-000000000001, Name: \u201CBackup Copy\u201D",
                                       "GUID: 6B000000-0000-4000-8000-0000000000FF, Name: \u201CBackup\u201D"}));
    // Equal references must hash alike or the set would keep both. The hash therefore cannot be
    // taken from the raw bytes of the name.
    EXPECT_EQ(svr(kGCafe, kCafeNFC).hash(), svr(kGCafe, kCafeNFD).hash());
}

TEST(SettingsScan, RelativePathCountsCharactersNotBytes) {
    // This folder path has 20 characters, and the slash after it makes 21 to cut. The accented
    // letter takes two bytes, so a count of bytes would give 22.
    SettingsManager m("/tmp/Caf\u00E9/Mirrorlark");
    EXPECT_EQ(m.settingsRelativePath(FileURL("/tmp/Caf\u00E9/Mirrorlark/Saved Settings/A.mlsp/Session Settings.mlss")),
              "Saved Settings/A.mlsp");
    // Outside the folder the 21 characters are cut all the same (22 bytes would
    // leave "s/of/..."); a short path gives nothing.
    EXPECT_EQ(m.settingsRelativePath(FileURL("/srv/elsewhere/settings/of/mine/P.mlsp/S")), "gs/of/mine/P.mlsp");
    EXPECT_EQ(m.settingsRelativePath(FileURL("/a/b")), "");
}

TEST(Resolution, TheSixCases) {
    DiagWorld w("mldiag-resolve");
    w.useFixture(volumes(w));
    w.writeRegistry(registry());
    auto& reg = MLDiskManager::sharedInstance();
    // An empty bsd means one of two things: with knownVolumeMatchesName a volume is found but
    // either twin will do, with the other resolutions no volume may be returned.
    struct Case {
        const char* what;
        SettingsVolumeReference ref;
        Resolution resolution;
        std::optional<std::string> bsd;
    };
    for (const Case& c : {
             Case{"identity", svr(kGBackup, "Backup"), Resolution::knownVolumeMatchesIdentity, "disk4s1"},
             Case{"identity across composed and decomposed names", svr(kGCafe, kCafeNFD),
                  Resolution::knownVolumeMatchesIdentity, "disk4s4"},
             Case{"renamed, bookmark holds the old name", svr(kGOldName, "Old Name"),
                  Resolution::knownVolumeMatchesName, "disk4s2"},
             Case{"renamed, bookmark renewed", svr(kGNewName, "Original"), Resolution::unresolvable, std::nullopt},
             Case{"GUID not registered, name of a present volume", svr(kGUnknown, "Backup"),
                  Resolution::unknownVolumeGUID, std::nullopt},
             Case{"two entries of the name, both present", svr(kGTwin1, "Twin Name"),
                  Resolution::knownVolumeMatchesName, std::nullopt},
             Case{"disconnected", svr(kGGone, "Gone"), Resolution::unresolvable, std::nullopt},
         }) {
        auto [v, r] = resolveVolumeReference(reg, c.ref);
        // Compared by case name so that a failure prints words, with c.what telling which row it
        // was.
        EXPECT_EQ(caseName(r), caseName(c.resolution)) << c.what;
        if (c.bsd) {
            ASSERT_TRUE(v) << c.what;
            EXPECT_EQ(v->bsdName(), c.bsd) << c.what;
        } else if (c.resolution == Resolution::knownVolumeMatchesName) {
            ASSERT_TRUE(v) << c.what;
            // Both twins are registered under the name asked for, so the test does not fix which
            // one is picked.
            EXPECT_TRUE(v->bsdName() == "disk4s5" || v->bsdName() == "disk4s6") << c.what;
        } else {
            EXPECT_FALSE(v) << c.what;
        }
    }
    auto registered = registryVolumeReferences(reg);
    EXPECT_EQ(registered.size(), 9u);  // the entry without a UUID key and the one without a bookmark are skipped
    // The registry entry was written with the decomposed name; looking it up with the composed one
    // must still succeed.
    EXPECT_TRUE(registered.contains(svr(kGCafe, kCafeNFC)));
}

TEST(Resolution, RawValuesAndEquality) {
    for (Resolution r : {Resolution::knownVolumeMatchesIdentity, Resolution::knownVolumeMatchesName,
                         Resolution::unknownVolumeGUID, Resolution::unresolvable})
        EXPECT_EQ(resolutionFromRawValue(rawValue(r)), r);
    EXPECT_EQ(rawValue(Resolution::knownVolumeMatchesName), "Name matches another known volume that is available");
    // The raw value is the sentence shown to the reader, not the case name, so the case name must
    // not convert back.
    EXPECT_FALSE(resolutionFromRawValue("knownVolumeMatchesName"));
    // The two differ only in their resolution, which takes no part in equality or hash. The
    // description does show it, by case name, and leaves the volume's part blank when there is no
    // volume.
    VolumeReferenceResolvable a{svr(kGBackup, "Backup"), nullptr, Resolution::unresolvable};
    VolumeReferenceResolvable b{svr(kGBackup, "Backup"), nullptr, Resolution::unknownVolumeGUID};
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(b.description(),
              "GUID: 6B000000-0000-4000-8000-000000000001, Name: \u201CBackup\u201D, resolution: unknownVolumeGUID\n\t"
              "\n\tMedia UUID: ");
}

TEST(ReportSettings, NoSettingsAtAll) {
    DiagWorld w("mldiag-settings-none");
    w.useFixture(volumes(w));
    // One registered volume and no settings package: the entry has nothing referring to it and
    // must be listed as potentially orphaned.
    w.writeRegistry({{kGBackup, DiagWorld::bookmark("Backup", kUBackup)}});
    Report r(w);
    // The sections run in the order of the expected text. They share one SettingsManager, so the
    // failed scan is reported by the first section and not again by the later ones.
    r.report.settingsDocumentsSection();
    r.report.referenceSetSection();
    r.report.consistencySection();
    r.report.orphanedReferencesSection();
    r.report.locatingSection();
    EXPECT_EQ(r.out.text(),
              "Collecting volume references from Settings documents:\n"
              "Failed to collect subpaths\n"
              "\nVolume-reference set from all Settings documents:\n\n  \n"
              "\nChecking Settings volume-reference consistency\n"
              "  All volume references were discretely-resolvable from their reference (i.e. no heuristics applied\n"
              "\nPotentially orphaned volume references in registry (i.e. known but not currently referenced any "
              "Settings)\n\n  GUID: 6B000000-0000-4000-8000-000000000001, Name: \u201CBackup\u201D\n"
              "\nLocating volume for discretely-resolvable settings-volume-references to available local volume "
              "instances\n\n");
}

TEST(ReportSettings, EveryKindOfReference) {
    DiagWorld w("mldiag-settings");
    w.useFixture(volumes(w));
    w.writeRegistry(registry());
    writePackages(w);
    Report r(w);
    r.report.settingsDocumentsSection();
    r.report.referenceSetSection();
    r.report.consistencySection();
    r.report.orphanedReferencesSection();
    r.report.locatingSection();
    // normalized puts $W in place of the test's own folder and withoutDates removes the file
    // dates; otherwise the golden text would differ from run to run.
    expectGolden("settings-sections", withoutDates(w.normalized(r.out.text())));
}

TEST(ReportSettings, DocumentDatesInTheDescriptionForm) {
    DiagWorld w("mldiag-settings-dates");
    w.writePackage("Saved Settings/A.mlsp", settings(ref(kGBackup, "Backup"), ref(kGBackup, "Backup"), 1));
    auto file = w.settingsFolder() / "Saved Settings/A.mlsp/Session Settings.mlss";
    // The first entry is the access time, left alone, the second the modification time: 1700000000
    // seconds after the epoch is 2023-11-14 22:13:20 UTC. It has to be set before the report reads
    // the file.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    Report r(w);
    r.report.settingsDocumentsSection();
    std::smatch m;
    // The match results point into this string, so it must be a named variable that outlives them.
    std::string t = r.out.text();
    ASSERT_TRUE(std::regex_search(t, m, std::regex("A.mlsp, version: 1, created: (.*), modified: (.*)\n"))) << t;
    EXPECT_EQ(m[2].str(), "2023-11-14 22:13:20 +0000");
    // utimensat cannot set a creation time, and not every file system offers one. Only the form is
    // checked, and an empty date is accepted.
    EXPECT_TRUE(m[1].str().empty() || std::regex_match(m[1].str(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                                              "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000")))
        << m[1].str();
}
