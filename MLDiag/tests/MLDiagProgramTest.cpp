// The MLDiag program from end to end: on this machine's loop volumes, over a
// fixture with its command line ignored, and with a failing diskutil verb.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "MLDiag/tests/DiagWorld.h"
#include "foundation/MLDiskVolume.h"

using namespace diagtest;

namespace {
// ML_BUNDLE_DIR is the built application bundle; one case below copies this helper out of it into
// a bundle of its own.
std::string program() { return std::string(ML_BUNDLE_DIR) + "/Contents/Helpers/MLDiag"; }

// The order is the order of the report, and the position counts: callers pass how many entries
// from the front they expect. The first 13 entries end with the file system personalities heading,
// and the two after it are the diskutil list and the per-disk marker. A new heading put before
// those two also moves the 13 used in the failing-verb case.
const std::vector<std::string> kHeadings{
    "Tallow Brook Diagnostics version: ",
    "\nCataloging local disks and volumes\n\n",
    "\n\nKnown Volume Registry\n\n",
    "\nChecking for duplicates in known Volume Registry\n\n",
    "\nCollecting volume references from Settings documents:\n",
    "\n\nVolume-reference set from all Settings documents:\n\n  ",
    "\n\nChecking Settings volume-reference consistency\n",
    "\n\nPotentially orphaned volume references in registry (i.e. known but not currently referenced any "
    "Settings)\n\n  ",
    "\n\nLocating volume for discretely-resolvable settings-volume-references to available local volume "
    "instances\n\n",
    "\n\nResolvable GUIDs for local disks\n",
    "\n\nLocal disks sorted by volume UUID\n\n",
    "\n\nDuplicate Volume UUIDs\n",
    "**** Collecting file system personalities ****\n",
    "\n\ndiskutil all disks:\n(\n",
    "\n\n>>>>>>>>>>>>>>>>>>>>\n\n",
};

// Each heading once, in order (the per-disk marker at least once).
void expectSectionsInOrder(const std::string& out, size_t upTo) {
    // Position from which the next heading is searched; it moves only forward, so a heading that
    // is printed too early is not found and fails the check.
    size_t at = 0;
    for (size_t i = 0; i < upTo; ++i) {
        size_t p = out.find(kHeadings[i], at);
        // A fatal assertion in a helper leaves only the helper, so the calling test goes on with
        // its remaining checks.
        ASSERT_NE(p, std::string::npos) << "section opening " << i << ": " << kHeadings[i] << "\n" << out;
        // Step one character past the start of the match, not past its end, because neighbouring
        // headings may share newlines. With an empty disk section the text is
        // "volumes\n\n\nKnown": the first heading ends in two newlines and the next begins with
        // two, and they overlap in one.
        at = p + 1;
        if (kHeadings[i].find(">>>>") == std::string::npos)
            EXPECT_EQ(out.find(kHeadings[i], p + 1), std::string::npos) << "twice: " << kHeadings[i];
    }
}

mltest::CommandResult runDiag(const std::string& exe, const std::vector<std::string>& args = {}) {
    // The timeout command ends a hanging run after 300 seconds with a non-zero status, so the
    // callers' status checks fail instead of the test standing still.
    std::vector<std::string> argv{"timeout", "300", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return mltest::run(argv);
}
}  // namespace

TEST(MLDiagProgram, ThreeLoopVolumesOneRegisteredAndNamed) {
    // Making and mounting loop volumes needs root.
    ML_REQUIRE_ROOT();
    DiagWorld w("mldiag-e2e");
    w.writeRegistry({});  // the application's defaults file, empty
    // The process id keeps the labels apart from those of another run on the same machine. Labels
    // must stay short: a seven-digit id gives "MLDX" plus 7, or 11 characters, and XFS takes at
    // most 12.
    std::string tag = std::to_string(::getpid());
    mltest::LoopVolume ext4("ext4", 64, "MLDE" + tag);
    mltest::LoopVolume xfs("xfs", 300, "MLDX" + tag);
    mltest::LoopVolume btrfs("btrfs", 128, "MLDB" + tag);
    for (auto* v : {&ext4, &xfs, &btrfs}) v->mount();

    // The registry was written empty, so asking for the GUID of the XFS volume is what registers
    // it. The other two volumes stay unregistered, and the registry section is later expected to
    // show this GUID and label.
    auto registered = MLDiskVolume::initWithBsdName(xfs.bsdName());
    ASSERT_TRUE(registered);
    auto guid = MLDiskManager::sharedInstance().GUIDStringForVolume(*registered);
    ASSERT_TRUE(guid);
    // From here on the test needs only the GUID string. The program is a separate process and can
    // learn of the registration only from what was stored on disk.
    MLDiskManager::resetSharedInstanceForTesting();
    // The name keys have a lower-case letter after ML where the GUID keys have a capital. Version
    // 5 and both names come back in the settings listing checked below.
    plist::Value s;
    s.set("MLSourceVolume", *guid);
    s.set("MLsourceVolumeName", "MLDX" + tag);
    // The same reference as target keeps every reference of the run direct.
    s.set("MLTargetVolume", *guid);
    s.set("MLtargetVolumeName", "MLDX" + tag);
    s.set("MLSessionSettingsVersion", 5);
    w.writePackage("Saved Settings/Loop.mlsp", s);

    auto r = runDiag(program());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    expectSectionsInOrder(r.out, kHeadings.size());

    // Cut out the disk section first, since the same BSD names turn up again in later sections and
    // could satisfy the search there.
    std::string disks = between(r.out, "Cataloging local disks", "\nKnown Volume Registry");
    for (auto* v : {&ext4, &xfs, &btrfs}) {
        // Parsing and printing the UUID again gives it the one spelling of uuidString, so the
        // comparison does not depend on how the file system tools write it.
        std::string uuid = UUID::fromString(v->uuid())->uuidString();
        bool found = false;
        std::istringstream lines(disks);
        // The blank after the BSD name in the search ends the name, so that loop1 does not match a
        // line for loop10.
        for (std::string line; std::getline(lines, line);)
            if (line.find("device: " + v->bsdName() + " ") != std::string::npos) {
                found = true;
                // With a start position of 0, rfind can match only at the beginning of the line,
                // which makes this a prefix test.
                EXPECT_EQ(line.rfind("Mounted: YES Mountable: YES Ready: YES, Volume: ", 0), 0u) << line;
                EXPECT_NE(line.find("mount: \u201C" + v->mountPoint().string() + "\u201D"), std::string::npos) << line;
                // The line must end in the UUID within parentheses: 36 characters plus 2 makes the
                // last 38.
                EXPECT_EQ(line.substr(line.size() - uuid.size() - 2), "(" + uuid + ")") << line;
            }
        EXPECT_TRUE(found) << v->bsdName() << "\n" << disks;
        // The list of all disks stands in the appendix, outside the slice above, so this search
        // goes over the whole output.
        EXPECT_NE(r.out.find("\n    " + v->bsdName() + ",\n"), std::string::npos) << "diskutil all disks";
    }
    std::string registry = between(r.out, "\nKnown Volume Registry", "Checking for duplicates");
    EXPECT_NE(registry.find(*guid), std::string::npos) << registry;
    EXPECT_NE(registry.find("MLDX" + tag), std::string::npos) << registry;

    // This slice runs from the collecting of references up to the resolvable GUIDs and so holds
    // the five settings sections, headings 5 to 9.
    std::string settings = between(r.out, "Collecting volume references", "\nResolvable GUIDs");
    EXPECT_NE(settings.find("\n  Saved Settings/Loop.mlsp, version: 5, created: "), std::string::npos) << settings;
    EXPECT_NE(settings.find("   (source) GUID: " + *guid + ", Name: \u201CMLDX" + tag +
                            "\u201D\n   (target) GUID: " + *guid + ", Name: \u201CMLDX" + tag + "\u201D\n"),
              std::string::npos)
        << settings;
    EXPECT_NE(settings.find("  All volume references were discretely-resolvable from their reference (i.e. no "
                            "heuristics applied\n"),
              std::string::npos)
        << settings;
    // The GUID in the settings file has to lead back to the mounted XFS volume, which ties the
    // registry entry, the settings reference and the live mount together.
    EXPECT_NE(settings.find("  Checking GUID: " + *guid + "\n  => Volume: \u201CMLDX" + tag + "\u201D mount: \u201C" +
                            xfs.mountPoint().string() + "\u201D"),
              std::string::npos)
        << settings;
    std::string guids = between(r.out, "\nResolvable GUIDs for local disks", "\nLocal disks sorted");
    EXPECT_NE(guids.find("  Volume UUID(" + UUID::fromString(xfs.uuid())->uuidString() + ") => GUID(" + *guid + ")"),
              std::string::npos)
        << guids;
    // The per-disk details carry the disk utility's dictionary of each volume.
    std::string block = between(r.out, "\n>>>>>>>>>>>>>>>>>>>>\n\nVolume: \u201CMLDB" + tag, "\n<<<");
    // The block starts at the Btrfs label and ends at the closing marker, so a dictionary found
    // here belongs to that volume and not to a neighbour.
    EXPECT_NE(block.find("\ndiskutil info\n {\n"), std::string::npos) << block;
    EXPECT_NE(block.find("    DeviceIdentifier = " + btrfs.bsdName() + ";\n"), std::string::npos) << block;
}

TEST(MLDiagProgram, ArgumentsChangeNothing) {
    DiagWorld w("mldiag-e2e-args");
    plist::Array e{wholeDisk("disk2", "External"),
                   volume({.bsd = "disk2s1", .name = "Plain", .uuid = "0E0E0E0E-0000-0000-0000-000000000001"})};
    w.useFixture(e);
    auto plain = runDiag(program());
    // The last argument names a volume that exists in the fixture, so a program that took it as a
    // filter would print a different report.
    auto withArgs = runDiag(program(), {"--help", "-v", "disk2s1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(withArgs.status, 0);
    // The two runs are compared byte for byte, so anything that differs from run to run, such as a
    // clock time in the report, would break this test.
    EXPECT_EQ(plain.out, withArgs.out);
    EXPECT_EQ(withArgs.err, "");
    expectSectionsInOrder(plain.out, kHeadings.size());
    EXPECT_NE(plain.out.find("Tallow Brook Diagnostics version: 1.0.0 (100-100000000000000), macOS "),
              std::string::npos);
}

TEST(MLDiagProgram, FailingDiskutilVerbStopsBeforeTheAppendix) {
    DiagWorld w("mldiag-e2e-fail");
    plist::Array e{wholeDisk("disk2", "External"),
                   volume({.bsd = "disk2s1", .name = "Plain", .uuid = "0E0E0E0E-0000-0000-0000-000000000001"})};
    w.useFixture(e);
    // A bundle of its own whose diskutil fails one verb and passes the rest on.
    fs::path contents = w.path() / "Fake.app" / "Contents";
    // The copied helper finds its information list and its diskutil from its own place in the
    // bundle, so the Contents layout has to be kept for the replaced diskutil to be the one it
    // runs.
    fs::create_directories(contents / "Helpers");
    fs::create_directories(contents / "Platform" / "bin");
    fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents" / "Info.plist", contents / "Info.plist");
    fs::copy_file(program(), contents / "Helpers" / "MLDiag");
    // This path goes between single quotes in the script below, so it must not contain a single
    // quote itself.
    std::string real = std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/mlplatform";
    // The verb is compared with the script's first argument, and the step is the text the program
    // must name on its error output, character for character.
    struct Case {
        const char* verb;
        const char* step;
    };
    for (const Case& c :
         {Case{"listFileSystems", "diskutil listFileSystesm -plist failed"}, Case{"list", "diskutil list -plist"},
          Case{"apfs", "diskutil apfs listVolumeGroups -plist"}}) {
        // The script is written anew for each case. It compares the whole first argument, so the
        // case "list" fails only that verb and still passes "listFileSystems" on. The failing
        // branch prints a line that is no property list and exits with 1; otherwise the arguments
        // go on unchanged to the real tool.
        mltest::writeFile(contents / "Platform" / "bin" / "diskutil",
                          std::string("#!/bin/sh\nif [ \"$1\" = \"") + c.verb +
                              "\" ]; then echo \"diskutil: broken\"; exit 1; fi\nexec '" + real +
                              "' diskutil \"$@\"\n");
        ::chmod((contents / "Platform" / "bin" / "diskutil").c_str(), 0755);
        auto r = runDiag((contents / "Helpers" / "MLDiag").string());
        EXPECT_NE(r.status, 0) << c.verb;
        EXPECT_EQ(r.err, std::string("MLDiag: the diskutil catalog could not be built: ") + c.step + "\n") << c.verb;
        // The first 13 headings are still due, because the personalities heading is printed before
        // the outcome of the catalog is known.
        expectSectionsInOrder(r.out, 13);
        EXPECT_EQ(r.out.find("\ndiskutil all disks:"), std::string::npos) << c.verb;
        EXPECT_EQ(r.out.find(">>>>>>>>>>>>>>>>>>>>"), std::string::npos) << c.verb;
        EXPECT_NE(r.out.find("No plist returned for invocation with arguments: "), std::string::npos) << c.verb;
    }
}

namespace {
// The mode is the whole st_mode with the file type bits, so a file replaced by a link also counts
// as a change. Times are not part of the state.
struct FileState {
    std::string bytes;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
    // GoogleTest finds this by argument lookup and uses it in failure messages. The mode is
    // printed in octal, so a regular file with 0644 shows as 100644.
    friend void PrintTo(const FileState& s, std::ostream* os) {
        *os << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec << " " << s.bytes;
    }
};

// Every entry under the folder with its content, owner and mode.
std::map<std::string, FileState> treeState(const fs::path& root) {
    std::map<std::string, FileState> out;
    // The folder must exist, since the iterator throws for a missing one.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        // lstat looks at a link itself and not at its target. An entry without a state to read is
        // left out of the map.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        FileState s{S_ISREG(st.st_mode) ? mltest::readFile(it->path()) : std::string(), st.st_uid, st.st_gid,
                    st.st_mode};
        // Paths relative to the root serve as keys, and the map sorts them, so two snapshots
        // compare equal whatever order the directory was read in.
        out[it->path().lexically_relative(root).string()] = std::move(s);
    }
    return out;
}
}  // namespace

// Run by root with a user's folders (as `su` without `-` leaves them), the
// report must leave the user's preferences exactly as they were, and create
// none where there were none.
TEST(MLDiagProgram, LeavesEveryPreferencesFileAsItWas) {
    // Root is needed to give the files to another owner, and it is also the case under test: a
    // file written anew by root would show uid 0.
    ML_REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::optional<plist::Value> prefs;  // the application's defaults file; none for no file
    };
    plist::Value otherKeys;
    otherKeys.set("MLAutomount", true);
    plist::Value brokenMap;
    brokenMap.set(MLDiskManager::kMapKey, "not a map");
    for (const Case& c : {Case{"no preferences", std::nullopt}, Case{"no registry in them", otherKeys},
                          Case{"a malformed registry", brokenMap}}) {
        // Each case gets a world of its own, so preferences from one case cannot reach the next.
        DiagWorld w("mldiag-prefs");
        plist::Array e{wholeDisk("disk2", "External"),
                       volume({.bsd = "disk2s1", .name = "Plain", .uuid = "0E0E0E0E-0000-0000-0000-000000000001"})};
        w.useFixture(e);
        fs::path config = w.path() / "XDG_CONFIG_HOME";
        if (c.prefs) {
            auto f = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
            fs::create_directories(f.parent_path());
            ASSERT_TRUE(plist::writeFile(f, *c.prefs, plist::Format::XML, 0644).has_value());
            // The user's own file in the user's own folders.
            for (const fs::path& p : {f, f.parent_path()}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        // The snapshots come after the file is written and handed over, so they hold the user's
        // ownership. A file the program created would appear as an extra key and fail the
        // comparison.
        auto before = treeState(config);
        auto dataBefore = treeState(w.path() / "XDG_DATA_HOME");
        auto r = runDiag(program());
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(treeState(config), before) << c.name;
        EXPECT_EQ(treeState(w.path() / "XDG_DATA_HOME"), dataBefore) << c.name;
    }
}

// A settings file nested deeper than any reader's limit is reported as
// unreadable; the report goes on to its end.
TEST(MLDiagProgram, ADeeplyNestedSettingsFileIsReportedNotACrash) {
    DiagWorld w("mldiag-deep");
    plist::Array e{wholeDisk("disk2", "External"),
                   volume({.bsd = "disk2s1", .name = "Plain", .uuid = "0E0E0E0E-0000-0000-0000-000000000001"})};
    w.useFixture(e);
    // No settings value is given here; the document is written as raw text further down.
    w.writePackage("Saved Settings/Deep.mlsp", std::nullopt);
    // Equal numbers of opening and closing tags keep the XML well formed, so its depth of 50000
    // arrays is the only thing a reader can object to.
    std::string deep = "<plist><dict><key>Directives</key>";
    for (int i = 0; i < 50000; ++i) deep += "<array>";
    for (int i = 0; i < 50000; ++i) deep += "</array>";
    mltest::writeFile(w.settingsFolder() / "Saved Settings/Deep.mlsp/Session Settings.mlss", deep + "</dict></plist>");
    auto r = runDiag(program());
    // A reader that ran out of stack would end the process by a signal, and the status would not
    // be 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" reading file://"), std::string::npos) << r.out.substr(0, 2000);
    expectSectionsInOrder(r.out, kHeadings.size());
}
