// The shell runtime every plan command sources, and the privileged shim's
// fixed table of named operations.
#include "app/session/runs/TranscriptPreparation.h"
#include "foundation/MLPathUtilities.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::string contents() { return std::string(ML_BUNDLE_DIR) + "/Contents"; }
std::string quoted(const std::string& s) { return MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(s); }
// The command after the runtime, as a plan runs it; `before` goes in front of
// the shell (an environment, another user).
// `runtime` is the runtime to source: the bundle's, or a copy that another
// user can reach when the checkout sits in a folder closed to that user.
mltest::CommandResult inRuntime(const std::string& command, std::vector<std::string> before = {},
                                const std::string& runtime = TranscriptPreparation::runtimePath()) {
    before.insert(before.end(), {"/bin/bash", "-c", ". " + quoted(runtime) + "; " + command});
    return mltest::run(before);
}
void makeExecutable(const fs::path& p, const std::string& text) {
    mltest::writeFile(p, text);
    ::chmod(p.c_str(), 0755);
}
}  // namespace

TEST(ShellRuntime, FixedEnvironmentStrictModeAndHelpers) {
    auto r = inRuntime("printf '%s\\n' \"$PATH\"; umask");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, contents() + "/Platform/bin:/usr/sbin:/usr/bin:/sbin:/bin\n0022\n");
    EXPECT_EQ(inRuntime("command -v diskutil").out, contents() + "/Platform/bin/diskutil\n");
    struct Case {
        std::string command;
        int status;
        std::string err;
    };
    const std::vector<Case> cases{
        {"echo $NO_SUCH_VARIABLE_HERE", 1, ""},
        {"false | cat; echo not reached", 1, ""},
        {"false; echo not reached", 1, ""},
        {"ml_fail 'It went wrong'", 1, "It went wrong\n"},
        {"ml_give_to_user 'x' '0' /tmp", 1, "Invalid user or group id: x:0\n"},
        {"ml_run_script '/nonexistent/script.sh'", 1, "The script /nonexistent/script.sh does not exist\n"},
        {"ml_power reboot", 1, "Unknown power action reboot\n"},
        // A writable image takes the copy itself: nothing is staged or converted.
        {"ml_image_stage '/nonexistent/a.sparseimage' 'x' 'n' '/nonexistent/t' '/nonexistent/m'", 0, ""},
        {"ml_image_finish '/nonexistent/a.sparseimage' '/nonexistent/t' '/nonexistent/m' bogus", 0, ""},
        {"ml_image_stage '/nonexistent/a.dmg' '12x' 'n' '/nonexistent/t' '/nonexistent/m'", 1,
         "Invalid image size: 12x\n"},
        {"ml_image_finish '/nonexistent/a.dmg' '/nonexistent/t' '/nonexistent/m' UDRO extra", 1,
         "Unknown image format: UDRO extra\n"},
        {"ml_image_finish '/nonexistent/a.dmg' '/nonexistent/t' '/nonexistent/m' MLASRimage.Format", 1,
         "Unknown image format: MLASRimage.Format\n"},
    };
    for (const auto& c : cases) {
        auto x = inRuntime(c.command);
        EXPECT_EQ(x.status, c.status) << c.command;
        if (!c.err.empty()) {
            EXPECT_EQ(x.err, c.err) << c.command;
        }
        EXPECT_EQ(x.out.find("not reached"), std::string::npos) << c.command;
    }
    // A script of the user's gets its arguments as separate words, executable or not.
    mltest::TempDir dir("mlruntime");
    mltest::writeFile(dir.path() / "s.sh", "printf '[%s]' \"$@\"\n");
    auto s = inRuntime("ml_run_script " +
                       MLPathUtilities::stringByEscapingAsSingleQuotedCharacters((dir.path() / "s.sh").string()) +
                       " 'a b' \"it's\"");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "[a b][it's]");
}

TEST(ShellShim, RunsOnlyItsNamedOperations) {
    const std::string shim = contents() + "/Resources/.bashshim";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases{
        {{}, 64},
        {{"reset_tcc_daemon"}, 0},
        {{"reset_tcc_daemon", "extra"}, 64},
        {{"/bin/sh", "-c", "touch /tmp/x"}, 64},
        {{"rm", "-rf", "/tmp/nothing"}, 64},
        {{"convert_volume_to_apfs"}, 64},
        {{"convert_volume_to_apfs", "../../dev/sda"}, 64},
        {{"convert_volume_to_apfs", "loop0; reboot"}, 64},
        {{"convert_volume_to_apfs", "nosuchdisk99"}, 64},
        {{"convert_volume_to_apfs", "/"}, 64},
        {{"convert_volume_to_apfs", "/nonexistent/mount"}, 64},
        {{"convert_volume_to_apfs", "/proc", "extra"}, 64},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{shim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    }
}

// Nothing of a caller's reaches what the runtime runs as root: PATH is fixed
// before the first program, and curl reads no configuration file of the home
// folder (a --trace-ascii line there would make root write where it says).
TEST(ShellRuntime, CallersPathAndCurlConfigurationAreNotUsed) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlruntime-caller");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "Applications/Mirrorlark.app/Contents");
    const fs::path dirnameMark = dir / "dirname-ran", traced = dir / "curl-traced";
    makeExecutable(dir / "bin/dirname",
                   "#!/bin/bash\ntouch " + quoted(dirnameMark.string()) + "\nexec /usr/bin/dirname \"$@\"\n");
    mltest::writeFile(dir / "home/.curlrc", "--trace-ascii " + traced.string() + "\n");
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>UpdateHost</key><string>127.0.0.1</string></dict></plist>\n");
    const std::vector<std::string> caller{"/usr/bin/env", "-i", "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                          "HOME=" + (dir / "home").string(),
                                          "MIRRORLARK_PLATFORM=" + (dir / "platform.plist").string()};
    // The caller's files work as the caller meant them.
    auto plain = caller;
    plain.insert(plain.end(), {"/bin/bash", "-c", "dirname /a/b >/dev/null; curl -s https://127.0.0.1:1/ || true"});
    mltest::run(plain);
    ASSERT_TRUE(fs::exists(dirnameMark) && fs::exists(traced)) << "the fixture does not take effect";
    fs::remove(dirnameMark);
    fs::remove(traced);

    auto r =
        inRuntime("ml_upgrade_download 'https://127.0.0.1:1/Mirrorlark.tar.gz' ' ' " +
                      quoted((dir / "Applications/Mirrorlark.app").string()) + " 01234567-89AB-CDEF-0123-456789ABCDEF",
                  caller);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not download the new version: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dirnameMark)) << "the caller's dirname ran";
    EXPECT_FALSE(fs::exists(traced)) << "curl read the caller's ~/.curlrc";
}

// A script runs only when no one but root (or the user of an unprivileged
// run) can change it or any folder on its way, links followed.
TEST(ShellRuntime, ScriptsRunOnlyWhenNoOneElseCanChangeThem) {
    ML_REQUIRE_ROOT();
    mltest::TempDir tmp("mlruntime-scripts");
    const fs::path d = tmp.path();
    ::chmod(d.c_str(), 0755);  // the unprivileged runs come in too
    const uid_t other = 65534;
    const std::string body = "#!/bin/bash\nprintf '[%s]' \"$@\"\n";
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        fs::create_directories(d / name);
        ::chown((d / name).c_str(), owner, owner);
        ::chmod((d / name).c_str(), mode);
        return d / name;
    };
    auto script = [&](const fs::path& p, mode_t mode, uid_t owner = 0) {
        makeExecutable(p, body);
        ::chown(p.c_str(), owner, owner);
        ::chmod(p.c_str(), mode);
        return p;
    };
    auto link = [&](const fs::path& p, const fs::path& to, uid_t owner = 0) {
        fs::create_symlink(to, p);
        ::lchown(p.c_str(), owner, owner);
        return p;
    };
    const fs::path good = script(folder("good", 0755) / "s.sh", 0755);
    const fs::path plain = script(d / "good/plain.sh", 0644);
    const fs::path theirs = script(d / "good/theirs.sh", 0755, other);
    const fs::path groupWritable = script(d / "good/group.sh", 0775);
    const fs::path worldWritable = script(d / "good/world.sh", 0757);
    const fs::path inOpen = script(folder("open", 0777) / "s.sh", 0755);
    const fs::path inTheirs = script(folder("theirs", 0755, other) / "s.sh", 0755);
    const fs::path inSticky = script(folder("sticky", 01777) / "s.sh", 0755);
    const fs::path nested = script(folder("open/inner", 0755) / "s.sh", 0755);
    folder("links", 0755);
    const fs::path toGood = link(d / "links/good", "../good/s.sh");
    const fs::path toBad = link(d / "links/bad", groupWritable);
    const fs::path throughOpen = link(d / "links/open", "../open");
    const fs::path linkInOpen = link(d / "open/good", good);
    const fs::path theirLinkInSticky = link(d / "sticky/theirs", good, other);
    ::mkfifo((d / "good/fifo").c_str(), 0755);
    const fs::path mine = script(folder("mine", 0755, other) / "s.sh", 0755, other);

    // The runs as another user source a copy of the runtime in a folder of
    // root's that everyone may enter, wherever the checkout is.
    const fs::path reachable = folder("runtime", 0755) / ".runtime.sh";
    fs::copy_file(TranscriptPreparation::runtimePath(), reachable);
    ::chmod(reachable.c_str(), 0644);
    const std::string why = " cannot be run: ";
    struct Case {
        fs::path script;
        bool runs;
        std::string err;  // what the refusal says after the script's name
        std::vector<std::string> as{};
    };
    const std::vector<std::string> asOther{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::vector<Case> cases{
        {good, true, ""},
        {plain, true, ""},
        {toGood, true, ""},
        {inSticky, true, ""},
        {theirs, false, theirs.string() + " belongs to user 65534"},
        {groupWritable, false, groupWritable.string() + " can be changed by users other than its owner"},
        {worldWritable, false, worldWritable.string() + " can be changed by users other than its owner"},
        {inOpen, false, (d / "open").string() + " can be changed by users other than its owner"},
        {nested, false, (d / "open").string() + " can be changed by users other than its owner"},
        {inTheirs, false, (d / "theirs").string() + " belongs to user 65534"},
        {toBad, false, groupWritable.string() + " can be changed by users other than its owner"},
        {throughOpen / "s.sh", false, (d / "open").string() + " can be changed by users other than its owner"},
        {linkInOpen, false, (d / "open").string() + " can be changed by users other than its owner"},
        {theirLinkInSticky, false, theirLinkInSticky.string() + " belongs to user 65534"},
        {d / "good/fifo", false, (d / "good/fifo").string() + " is not a regular file"},
        {"good/s.sh", false, "good/s.sh is not an absolute path"},
        // An unprivileged run may also run the scripts of its own user.
        {mine, true, "", asOther},
        {good, true, "", asOther},
        {theirs,
         false,
         theirs.string() + " belongs to user 65534",
         {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"}},
        {mine, false, (d / "mine").string() + " belongs to user 65534"},
    };
    for (const auto& c : cases) {
        auto r = inRuntime("cd " + quoted(d.string()) + "; ml_run_script " + quoted(c.script.string()) + " 'a b' c",
                           c.as, c.as.empty() ? TranscriptPreparation::runtimePath() : reachable.string());
        const std::string what = c.script.string() + (c.as.empty() ? "" : " as " + c.as[1]);
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.out, "[a b][c]") << what;
        } else {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, "The script " + c.script.string() + why + c.err + "\n") << what;
        }
    }
}

// An upgrade works beside the bundle, so only in a folder that no one but
// root can change, up to "/".
TEST(ShellRuntime, UpgradeOnlyBesideABundleInAFolderOnlyRootCanChange) {
    ML_REQUIRE_ROOT();
    mltest::TempDir tmp("mlruntime-upgrade");
    const fs::path d = tmp.path();
    auto bundleIn = [&](const std::string& folder, mode_t mode, uid_t owner = 0) {
        fs::create_directories(d / folder / "Mirrorlark.app/Contents");
        ::chown((d / folder).c_str(), owner, owner);
        ::chmod((d / folder).c_str(), mode);
        return d / folder;
    };
    const fs::path good = bundleIn("good", 0755);
    const fs::path group = bundleIn("group", 0775);
    const fs::path sticky = bundleIn("sticky", 01777);
    const fs::path theirs = bundleIn("theirs", 0755, 65534);
    fs::create_directories(d / "open");
    const fs::path below = bundleIn("open/below", 0755);
    ::chmod((d / "open").c_str(), 0777);
    fs::create_directory_symlink(good, d / "alias");
    const std::string refused = "The application's folder cannot take an upgrade: ";
    struct Case {
        fs::path folder;
        std::string err;
    };
    const std::vector<Case> cases{
        {good, "No new version was downloaded"},
        {d / "alias", "No new version was downloaded"},
        {group, refused + group.string() + " can be changed by users other than its owner"},
        {sticky, refused + sticky.string() + " can be changed by users other than its owner"},
        {theirs, refused + theirs.string() + " belongs to user 65534"},
        {below, refused + (d / "open").string() + " can be changed by users other than its owner"},
    };
    for (const auto& c : cases) {
        auto r = inRuntime("ml_upgrade_verify " + quoted((c.folder / "Mirrorlark.app").string()) +
                           " 01234567-89AB-CDEF-0123-456789ABCDEF");
        EXPECT_EQ(r.status, 1) << c.folder;
        EXPECT_EQ(r.err, c.err + "\n") << c.folder;
    }
    // The work folder is beside the bundle as it is on disk.
    auto f = inRuntime("ml_upgrade_folder " + quoted((d / "alias/Mirrorlark.app").string()) +
                       " 01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, (good / ".Mirrorlark.app.upgrade-01234567-89AB-CDEF-0123-456789ABCDEF").string() + "\n");
}

// A copy from a local snapshot of a real btrfs volume: the copy command reads
// the snapshot, mounted read-only, nosuid and nodev for it alone, and the mount
// goes afterwards even when the command fails. Without a snapshot the command
// runs on the live volume; names that are not snapshots, subvolumes elsewhere,
// links out of the volume and volumes without snapshots are refused.
TEST(ShellRuntime, CopyFromSnapshotMountsTheSnapshotForTheCopyAlone) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    mltest::LoopVolume source("btrfs", 128, "SnapSource");
    source.mount();
    const fs::path mp = source.mountPoint();
    const std::string name = "com.apple.TimeMachine.2024-03-01-101500.local";
    mltest::writeFile(mp / "marker", "then");
    fs::create_directories(mp / ".mlsnapshots");
    ASSERT_EQ(mltest::run({"btrfs", "subvolume", "snapshot", "-r", mp.string(), (mp / ".mlsnapshots" / name).string()})
                  .status,
              0);
    mltest::writeFile(mp / "marker", "now");
    // Under snapshot names: a link to a folder outside the volume, a link to a
    // writable subvolume of the volume, and a writable subvolume.
    ASSERT_EQ(mltest::run({"btrfs", "subvolume", "create", (mp / "other").string()}).status, 0);
    mltest::TempDir outside("mlsnap-outside");
    mltest::writeFile(outside / "marker", "outside");
    const std::string linked = "com.apple.TimeMachine.2024-03-02-101500.local";
    fs::create_directory_symlink(outside.path(), mp / ".mlsnapshots" / linked);
    const std::string moved = "com.apple.TimeMachine.2024-03-03-101500.local";
    fs::create_directory_symlink("../other", mp / ".mlsnapshots" / moved);
    const std::string writable = "com.apple.TimeMachine.2024-03-04-101500.local";
    ASSERT_EQ(mltest::run({"btrfs", "subvolume", "create", (mp / ".mlsnapshots" / writable).string()}).status, 0);
    mltest::TempDir work("mlsnap-work");
    const fs::path at = work / "Snapshot";
    // The copy command: what the source word names, its mount options and the target word.
    const std::string probe =
        " /bin/sh -c 'cat \"$2/marker\"; echo; findmnt -n -o OPTIONS --mountpoint \"$2\" | tr , \"\\n\" | grep -xE "
        "\"ro|nosuid|nodev\" | sort | tr \"\\n\" \" \"; echo \"$3\"; exit \"$1\"' sh ";
    auto copy = [&](const std::string& snapshot, int status, const fs::path& from) {
        return inRuntime("ml_copy_from_snapshot " + quoted(snapshot) + " " + quoted(at.string()) + probe +
                         std::to_string(status) + " " + quoted(from.string()) + " /target");
    };
    auto r = copy(name, 0, mp);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Copying from the snapshot " + name + " of " + mp.string() + "\nthen\nnodev nosuid ro /target\n");
    // Not mounted any more, also after a failing copy.
    auto mounted = [&] { return mltest::run({"findmnt", "--mountpoint", at.string()}).status == 0; };
    EXPECT_FALSE(mounted());
    r = copy(name, 3, mp);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(mounted());
    r = copy("", 0, mp);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "now\n");

    mltest::LoopVolume plain("ext4", 32, "SnapPlain");
    plain.mount();
    struct Refusal {
        std::string snapshot;
        fs::path from;
        std::string err;
    };
    const std::vector<Refusal> refusals{
        {"../other", mp, "Not the name of a local snapshot: ../other\n"},
        {"com.apple.TimeMachine.2024-03-01-101500.local/..", mp,
         "Not the name of a local snapshot: com.apple.TimeMachine.2024-03-01-101500.local/..\n"},
        {linked, mp, "The snapshot " + linked + " of " + mp.string() + " cannot be mounted\n"},
        {moved, mp,
         "The snapshot " + moved + " of " + mp.string() + " cannot be mounted: it is not a read-only snapshot\n"},
        {writable, mp,
         "The snapshot " + writable + " of " + mp.string() + " cannot be mounted: it is not a read-only snapshot\n"},
        {name, mp / ".mlsnapshots", (mp / ".mlsnapshots").string() + " is not a mounted volume\n"},
        {name, plain.mountPoint(), plain.mountPoint().string() + " has no local snapshots to copy from\n"},
    };
    for (const auto& c : refusals) {
        r = copy(c.snapshot, 0, c.from);
        EXPECT_EQ(r.status, 1) << c.snapshot;
        // mount's own complaint comes first; the runtime's line ends it.
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << c.snapshot;
        EXPECT_EQ(r.out.find("outside"), std::string::npos) << c.snapshot;
        EXPECT_FALSE(mounted()) << c.snapshot;
    }
}
