// Self-installation, as root: a bundle on a squashfs image mounted read-only
// under a private VolumesRoot installs itself, through the privileged shim,
// into a private prefix; from anywhere else nothing is offered, and the shim
// itself refuses.
#include "app/session/runs/AuthTaskController.h"
#include "app/ui/controllers/SelfInstaller.h"
#include "app/ui/tests/UiTestSupport.h"
#include "platform/Bundle.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;

namespace {

// Each test gets its own temporary volumes root, prefix and image. What it changes beyond them,
// the main bundle path, the environment and the mounts, is process-wide or system-wide and is put
// back in TearDown.
class SelfInstall : public ::testing::Test {
public:
    // The skips come before anything is made, so TearDown must also work on a fixture that never
    // got an image or a mount.
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        if (!mltest::haveTool("mksquashfs")) GTEST_SKIP() << "needs mksquashfs";
        fs::create_directories(volumes);
        fs::create_directories(prefix);
        fs::permissions(prefix, fs::perms(0755));
        configure(prefix);
        // The bundle of the image: what the shim and its configuration tool need, and a program.
        const fs::path built = fs::path(ML_BUNDLE_DIR) / "Contents";
        const fs::path contents = tree / "Mirrorlark.app/Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Platform/bin");
        fs::copy(built / "Info.plist", contents / "Info.plist");
        fs::copy(built / "Resources", contents / "Resources", fs::copy_options::recursive);
        fs::copy(built / "Platform/bin/mlplatform", contents / "Platform/bin/mlplatform");
        // The second name is a relative link, so it still leads to mlplatform after the tree is
        // packed into the image or copied elsewhere.
        fs::create_symlink("mlplatform", contents / "Platform/bin/tccutil");
        mltest::writeFile(contents / "MacOS/Mirrorlark", "#!/bin/sh\nexit 0\n");
        // Group-writable on purpose: the first test expects no 022 bit on the installed program,
        // which shows that the installation drops it rather than copying the mode.
        fs::permissions(contents / "MacOS/Mirrorlark", fs::perms(0775));
        // With -all-root the files on the image belong to root whoever built the tree, and
        // -noappend starts a new image instead of adding to one.
        auto r = mltest::run({"mksquashfs", tree.string(), image.string(), "-noappend", "-quiet", "-all-root"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        // The detaching unmount takes the mount out of the tree even if a process still has a file
        // open there. It must come before the temporary directory is removed, which happens when
        // the members are destroyed after TearDown.
        for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    // Writes the two paths to a property list, names it in the environment and reloads. The
    // variable matters for child processes such as the shim, the reload for this process, which
    // may hold an earlier configuration. A test may call this again to change the prefix.
    void configure(const fs::path& installPrefix) {
        platform::plist::Value cfg(platform::plist::Dict{});
        cfg.set("VolumesRoot", volumes.string());
        cfg.set("InstallPrefix", installPrefix.string());
        ASSERT_TRUE(platform::plist::writeFile((dir / "platform.plist").string(), cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
        platform::Config::reloadForTesting();
    }
    // Attaches the image read-only at `at`; answers the bundle on it.
    fs::path attach(const fs::path& at) {
        fs::create_directories(at);
        auto r = mltest::run({"mount", "-t", "squashfs", "-o", "loop,ro,nosuid,nodev", image.string(), at.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // Recorded even when the mount failed; the unmount in TearDown ignores its result.
        mounts.push_back(at);
        return at / "Mirrorlark.app";
    }
    // The installation of `bundle` until its outcome comes back to the main queue.
    std::optional<SelfInstaller::Outcome> install(const fs::path& bundle) {
        // The launcher passed in notes the program's path and reports success, so nothing is
        // really started and the tests can check what would have been.
        SelfInstaller installer(fresh.presenter, [this](const fs::path& exe) {
            launched.push_back(exe);
            return true;
        });
        // Stays empty if nothing comes back within 60 seconds, and an empty value equals none of
        // the outcomes the tests expect.
        std::optional<SelfInstaller::Outcome> outcome;
        installer.run(bundle, [&](SelfInstaller::Outcome o) {
            EXPECT_TRUE(platform::dispatch::isMainThread());
            outcome = o;
        });
        runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60));
        return outcome;
    }
    // The shim of `bundle` run directly, as the privileged step runs it.
    mltest::CommandResult shim(const fs::path& bundle) {
        return mltest::run({"/bin/bash", "--noprofile", "--norc", (bundle / "Contents/Resources/.bashshim").string(),
                            "install_application"});
    }
    fs::path installed() const { return prefix / "lib/mirrorlark/Mirrorlark.app"; }

    FreshApplication fresh;
    // Declared before the paths below because their initial values are built from it, and members
    // are initialised in order of declaration.
    mltest::TempDir dir{"mlui-install"};
    fs::path volumes = dir / "Volumes";
    fs::path prefix = dir / "prefix";
    fs::path tree = dir / "tree";
    fs::path image = dir / "Mirrorlark.dmg";
    std::vector<fs::path> mounts;
    std::vector<fs::path> launched;
};

TEST_F(SelfInstall, FromTheReadOnlyImageIntoThePrefix) {
    const fs::path bundle = attach(volumes / "Mirrorlark");
    platform::Bundle::setMainBundlePathForTesting(bundle);
    ASSERT_TRUE(SelfInstaller::runsFromDiskImage(bundle, volumes));
    // The scripted answer 1000 lets the installation go on; the test below answers the same offer
    // with 1001 and gets Quit.
    fresh.presenter.script({1000});
    EXPECT_EQ(install(bundle), SelfInstaller::Outcome::Installed);

    ASSERT_EQ(fresh.presenter.shown().size(), 1u);
    const auto& offer = fresh.presenter.shown()[0].request;
    EXPECT_EQ(offer.messageText, "Would you like to install Mirrorlark?");
    EXPECT_EQ(offer.informativeText,
              "Mirrorlark was launched from its disk image.\nWould you like to copy it to your "
              "mirrorlark folder?");
    EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Install in “mirrorlark”...", "Quit"}));

    // A root-owned copy no one else may change, with its link, desktop entry and icon.
    ASSERT_TRUE(fs::is_regular_file(installed() / "Contents/MacOS/Mirrorlark"));
    EXPECT_EQ(mltest::readFile(installed() / "Contents/Info.plist"), mltest::readFile(bundle / "Contents/Info.plist"));
    EXPECT_TRUE(fs::is_regular_file(installed() / "Contents/Resources/Copy Scripts/Backup - all files.dset"));
    for (const fs::path& p :
         {installed(), installed() / "Contents/MacOS/Mirrorlark", installed() / "Contents/Resources/.bashshim"}) {
        // lstat looks at the path itself, so a symbolic link in place of a file would be judged by
        // its own owner and mode, not by its target's.
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        // 022 is write permission for group and others: 0755 leaves 0, while the 0775 of the
        // image's program would leave 020.
        EXPECT_EQ(st.st_mode & 022, 0u) << p;
    }
    EXPECT_EQ(fs::read_symlink(prefix / "bin/mirrorlark"),
              "../lib/mirrorlark/Mirrorlark.app/Contents/MacOS/Mirrorlark");
    // This check follows the link, so it also proves that the relative target resolves from the
    // prefix's bin directory.
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/mirrorlark"));
    EXPECT_NE(mltest::readFile(prefix / "share/applications/mirrorlark.desktop").find("Exec=mirrorlark"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/mirrorlark.svg"));
    // One launch, and of the installed copy rather than of the program on the image.
    EXPECT_EQ(launched, (std::vector<fs::path>{installed() / "Contents/MacOS/Mirrorlark"}));
    // Nothing is left beside the bundle.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(prefix / "lib/mirrorlark")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, (std::vector<fs::path>{"Mirrorlark.app"}));

    // Installing again replaces the installed bundle whole.
    mltest::writeFile(installed() / "Contents/stale", "old");
    // A file that the image does not hold was put into the installed bundle just before; a copy
    // laid over the old one would leave it there.
    fresh.presenter.script({1000});
    EXPECT_EQ(install(bundle), SelfInstaller::Outcome::Installed);
    EXPECT_FALSE(fs::exists(installed() / "Contents/stale"));
}

TEST_F(SelfInstall, QuitInstallsNothing) {
    const fs::path bundle = attach(volumes / "Mirrorlark");
    platform::Bundle::setMainBundlePathForTesting(bundle);
    fresh.presenter.script({1001});
    EXPECT_EQ(install(bundle), SelfInstaller::Outcome::Quit);
    // Not even the parent directory may exist, so quitting must come before the first change to
    // the prefix.
    EXPECT_FALSE(fs::exists(prefix / "lib"));
    EXPECT_TRUE(launched.empty());
}

struct Elsewhere {
    const char* name;
    // Places the bundle to start from; answers it.
    std::function<fs::path(SelfInstall&)> place;
    // A part of the error text the shim must print, so the test tells the expected refusal from
    // some other failure with the same status.
    const char* shimRefusal;
};

TEST_F(SelfInstall, RefusedFromAnywhereElse) {
    const std::vector<Elsewhere> cases{
        {"the build tree", [](SelfInstall&) { return fs::path(ML_BUNDLE_DIR); }, "Not started from a disk image under"},
        {"a writable copy under the volumes root",
         [](SelfInstall& t) {
             // Without copy_symlinks the link inside the bundle would become a second full copy of
             // the program it names.
             fs::copy(t.tree, t.volumes / "Copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             return t.volumes / "Copy/Mirrorlark.app";
         },
         "Not started from a disk image under"},
        {"the image mounted outside the volumes root", [](SelfInstall& t) { return t.attach(t.dir / "elsewhere"); },
         "Not started from a disk image under"},
    };
    // No answer is scripted here, since no offer may appear. Each place is tried twice, through
    // the installer and through the shim alone, because the shim has to hold without the
    // installer's check before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = c.place(*this);
        platform::Bundle::setMainBundlePathForTesting(bundle);
        EXPECT_FALSE(SelfInstaller::runsFromDiskImage(bundle, volumes));
        EXPECT_EQ(install(bundle), SelfInstaller::Outcome::NotFromDiskImage);
        EXPECT_TRUE(fresh.presenter.shown().empty());
        // Asked directly, the shim refuses too.
        auto r = shim(bundle);
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_NE(r.err.find(c.shimRefusal), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(prefix / "lib"));
    EXPECT_TRUE(launched.empty());
}

TEST_F(SelfInstall, APrefixOthersMayChangeIsRefused) {
    const fs::path bundle = attach(volumes / "Mirrorlark");
    platform::Bundle::setMainBundlePathForTesting(bundle);
    // Each spoil function changes one property of a directory that is otherwise root's with mode
    // 0755, so the refusal can be laid to that property.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* refusal;
    };
    for (const Case& c :
         {Case{"owned by a user", [](const fs::path& p) { ::chown(p.c_str(), 65534, 65534); }, "belongs to user 65534"},
          Case{"writable by the group", [](const fs::path& p) { fs::permissions(p, fs::perms(0775)); },
               "may be changed by others"},
          Case{"missing", [](const fs::path& p) { fs::remove(p); }, "does not exist"}}) {
        SCOPED_TRACE(c.name);
        // A directory for each case keeps the damage of one from reaching the next; the last is,
        // for example, "prefix-missing", which is made and then removed.
        const fs::path spoilt = dir / (std::string("prefix-") + c.name);
        fs::create_directories(spoilt);
        fs::permissions(spoilt, fs::perms(0755));
        c.spoil(spoilt);
        configure(spoilt);
        auto r = shim(bundle);
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        // The bundle is on a proper image this time, so the offer is made and accepted; the
        // failure comes from the prefix, after the question.
        fresh.presenter.script({1000});
        EXPECT_EQ(install(bundle), SelfInstaller::Outcome::InstallFailed);
        EXPECT_FALSE(fs::exists(spoilt / "lib/mirrorlark/Mirrorlark.app"));
    }
    EXPECT_TRUE(launched.empty());
}

}  // namespace
