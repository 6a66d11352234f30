// Finding, mounting and unlocking a package's volumes: fixture volumes (the
// encrypted ones among them), real loop volumes, and the keychain of a real
// Secret Service on a private bus.
#include <gtest/gtest.h>

#include "platform/Bundle.h"
#include "platform/keychain/Keychain.h"
#include "scheduler/automatedcopy/ControllerNotifications.h"
#include "scheduler/automatedcopy/ScheduledCopies.h"
#include "scheduler/automatedcopy/VolumePreparation.h"
#include "scheduler/automatedcopy/tests/ControllerTestSupport.h"
#include "tests/support/PrivateVolumesRoot.h"

using namespace automatedcopy;
using namespace controllertest;

namespace {

// Sets the bundle path for the whole process. No destructor puts it back, so the path stays set
// after the object is gone.
struct BundleForTools {
    BundleForTools() { platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR); }
};

// A Secret Service (gnome-keyring, its login keyring unlocked) on a private bus.
class PrivateKeyring {
public:
    // The bus must exist first, because the started daemon is handed over to it. Construction does
    // not throw on a daemon that fails to start or to answer, so callers have to check ready().
    explicit PrivateKeyring(PrivateSessionBus& bus) {
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "runtime");
        // The XDG specification demands a runtime directory that its owner alone can access.
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        daemon_ = std::make_unique<platform::Task>(
            "gnome-keyring-daemon", std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"});
        daemon_->setEnvironmentVariable("HOME", dir_.path().string());
        daemon_->setEnvironmentVariable("XDG_DATA_HOME", (dir_ / "data").string());
        daemon_->setEnvironmentVariable("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
        // With --unlock the daemon reads the login keyring's password from standard input, so no
        // prompt appears.
        daemon_->setStandardInputText("keyring password");
        daemon_->setStandardOutput(platform::Task::Stream::Null);
        daemon_->setStandardError(platform::Task::Stream::Null);
        // After a failed launch the task stays in this object and ready_ stays false, and the bus
        // gets nothing to look after.
        if (!daemon_->launch()) return;
        // Ready once the service answers a search.
        for (int i = 0; i < 200; ++i) {
            // Nothing is stored under "probe" in the fresh data directory, so it is the answer
            // that counts here, not a match.
            if (platform::Keychain::genericPasswords("probe", "probe")) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // This also runs when all 200 tries, about 10 seconds of sleeping, have passed without an
        // answer. The bus then owns the daemon while ready_ is still false.
        bus.adopt(std::move(daemon_));
    }
    bool ready() const { return ready_; }

private:
    mltest::TempDir dir_{"mlctl-keyring"};
    std::unique_ptr<platform::Task> daemon_;
    bool ready_ = false;
};

}  // namespace

// The fixture adds disk 4 before disk 3, so the expected order 3, 4 shows that results follow the
// disks and not the order of adding. Disk 5 differs only in the case of its first letter and must
// not match.
TEST(VolumePresence, NamesMatchUnderCanonicalEquivalenceInDiskOrder) {
    BundleForTools tools;
    mltest::TempDir dir("mlctl-names");
    plist::Array e;
    addVolume(e, dir.path(), 4, "Caf\u00e9", true);    // composed
    addVolume(e, dir.path(), 3, "Cafe\u0301", false);  // decomposed: the same name
    addVolume(e, dir.path(), 5, "cafe\u0301", false);  // another name
    FixtureDisks disks(dir.path(), std::move(e));
    auto named = volumesNamed(MLDiskVolume::localDisks(), "Caf\u00e9");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0]->bsdName(), "disk3s1");
    EXPECT_EQ(named[1]->bsdName(), "disk4s1");
    // With two volumes of the same name, the single lookup takes the first in disk order,
    // whichever spelling is asked for.
    EXPECT_EQ(localVolumeNamed("Cafe\u0301")->bsdName(), "disk3s1");
    EXPECT_FALSE(localVolumeNamed("Caf"));
}

TEST(VolumePresence, MountIfNeededMountsOnlyWhatIsNotMounted) {
    BundleForTools tools;
    mltest::TempDir dir("mlctl-mount");
    plist::Array e;
    addVolume(e, dir.path(), 3, "Studio", true);
    addVolume(e, dir.path(), 4, "Backup", false);
    FixtureDisks disks(dir.path(), std::move(e));
    auto studio = localVolumeNamed("Studio");
    ASSERT_TRUE(studio);
    EXPECT_FALSE(mountIfNeeded(*studio));  // mounted already: nothing to eject later
    auto backup = localVolumeNamed("Backup");
    ASSERT_TRUE(backup);
    EXPECT_FALSE(backup->isMounted());
    EXPECT_TRUE(mountIfNeeded(*backup));
    // The volume is looked up afresh by its device name, so the check does not depend on state
    // kept in the older object.
    EXPECT_TRUE(MLDiskVolume::initWithBsdName("disk4s1")->isMounted());
    // The program's mount mode: a mounted volume is a failure, as is any name after it.
    auto r = mltest::run({ML_CONTROLLER, "--mountDisk", "disk4s1", "disk3s1"});
    EXPECT_EQ(r.status, 1);
    // Only disk4s1, mounted a few lines above, is reported. disk3s1 is mounted too, but gets no
    // message of its own after the first failure.
    EXPECT_EQ(r.err, "mlautomatedcopycontroller: couldn‘t mount disk4s1\n");
}

TEST(VolumePresence, RealLoopVolumesArePresentAndMountedForTheRun) {
    ML_REQUIRE_ROOT();
    BundleForTools tools;
    mltest::TempDir dir("mlctl-loop");
    fs::path root = dir / "Volumes";
    fs::create_directories(root);
    plist::Value cfg;
    cfg.set("VolumesRoot", root.string());
    ASSERT_TRUE(plist::writeFile(dir / "platform.plist", cfg).has_value());
    // The file has to be written and the variable set before the reload, which is what makes this
    // process take up the new volumes root.
    setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
    platform::Config::reloadForTesting();
    // The process id keeps labels of simultaneous runs apart. The text must stay within the 16
    // bytes ext4 allows for a label; process 4242 gives "mlctl4242", which is 9.
    std::string label = "mlctl" + std::to_string(::getpid());
    {
        mltest::LoopVolume volume("ext4", 16, label);
        fs::path pkg = makePackage(dir.path(), "Loop", names(label, label));
        // This package names one volume that exists and one that does not, and a single missing
        // volume is enough to make the answer false.
        fs::path other = makePackage(dir.path(), "Other", names(label, label + "x"));
        EXPECT_TRUE(volumesArePresent(pkg.string()));
        EXPECT_FALSE(volumesArePresent(other.string()));
        auto v = localVolumeNamed(label);
        ASSERT_TRUE(v);
        EXPECT_TRUE(mountIfNeeded(*v));
        EXPECT_EQ(mltest::findmnt(volume.device()), (root / label).string());
        // The second call gets a fresh object for the same device and must notice the mount made
        // by the first.
        EXPECT_FALSE(mountIfNeeded(*MLDiskVolume::initWithBsdName(volume.bsdName())));
        // Unmounts before the scope ends, since a mounted file system would keep the loop device
        // busy when the volume object is destroyed.
        mltest::run({"umount", (root / label).string()});
    }
    // The variable goes first and the reload second, otherwise later tests in this process would
    // go on using the temporary root.
    unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

TEST(Keychain, PasswordsOfAVolumeInOrderAndTheUnlockWithThem) {
    if (!mltest::haveTool("dbus-daemon") || !mltest::haveTool("gnome-keyring-daemon"))
        GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
    BundleForTools tools;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    PrivateKeyring keyring(bus);
    ASSERT_TRUE(keyring.ready());
    using platform::Keychain;
    ASSERT_TRUE(Keychain::addGenericPassword("Encrypted Volume Password", "Vault", "first", "wrong one"));
    // Without this pause both items could carry the same creation time, and which of them comes
    // first in the result would not be determined.
    std::this_thread::sleep_for(1100ms);  // creation times have whole seconds
    // The quotes and the backslash check that a password passes unchanged through the keychain
    // and, further down, through the unlocking.
    ASSERT_TRUE(Keychain::addGenericPassword("Encrypted Volume Password", "Vault", "second", "open \"sesame\"\\"));
    // Has the same account but another item name, so it must be missing from the two results
    // expected below.
    ASSERT_TRUE(Keychain::addGenericPassword("Other Password", "Vault", "third", "not this"));
    auto found = encryptedVolumePasswords("Vault");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].service, "first");
    EXPECT_EQ(found[1].password, "open \"sesame\"\\");
    EXPECT_TRUE(encryptedVolumePasswords("Nothing").empty());

    mltest::TempDir dir("mlctl-unlock");
    plist::Array e;
    // Three cases follow: Vault opens with its second stored password, Locked has only a wrong one
    // stored, and Nothing has none at all.
    addVolume(e, dir.path(), 3, "Vault", false, "open \"sesame\"\\");
    addVolume(e, dir.path(), 4, "Locked", false, "unknown");
    addVolume(e, dir.path(), 5, "Nothing", false, "unknown");
    FixtureDisks disks(dir.path(), std::move(e));
    // The limit outlasts this test, which is why the last line sets it to 30 seconds.
    setMountWaitLimit(1s);
    ASSERT_TRUE(Keychain::addGenericPassword("Encrypted Volume Password", "Locked", "x", "wrong"));
    // The wrong item first, then the right one; the volume ends up mounted.
    auto vault = localVolumeNamed("Vault");
    ASSERT_TRUE(vault && vault->isEncrypted());
    EXPECT_TRUE(mountIfNeeded(*vault));
    EXPECT_TRUE(MLDiskVolume::initWithBsdName("disk3s1")->isMounted());

    testing::internal::CaptureStderr();
    EXPECT_FALSE(mountIfNeeded(*localVolumeNamed("Locked")));
    EXPECT_FALSE(mountIfNeeded(*localVolumeNamed("Nothing")));
    // The whole error output is compared, so each failing volume must give exactly one message,
    // and Vault's wrong first password must not add any here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The password for encrypted volume Locked is in the keychain, but is incorrect.\n"
              "The password for encrypted volume Nothing must be in the keychain.\n");

    // Pre-authorization logs one line per name and exits 0 whatever it found.
    auto r = mltest::run({ML_CONTROLLER, "--preauthorize-volumes", "Vault", "Nothing"});
    EXPECT_EQ(r.status, 0);
    auto log = mltest::readFile(dir / "log.txt");
    EXPECT_NE(log.find("Successful preauthorization of Vault"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to preauthorize Nothing"), std::string::npos) << log;
    // Searches for the plain word inside the password, which would be found even if the log had
    // escaped the quotes around it.
    EXPECT_EQ(log.find("sesame"), std::string::npos);
    setMountWaitLimit(30s);
}

TEST(Notifications, WithoutAServerNotifySendGetsTheTextsAsArguments) {
    if (!mltest::haveTool("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    PrivateSessionBus bus;  // no notification server on it
    ASSERT_TRUE(bus.ready());
    mltest::TempDir dir("mlctl-notify");
    fs::path stub = dir / "notify-send";
    // The stub writes each argument on a line of its own to a file beside itself, so an argument
    // that was split at its blanks would show up as several lines.
    mltest::writeFile(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    ControllerNotifications n(stub);
    // Contains quotes, a command substitution and a backslash, which a shell would alter. They
    // arrive intact only if the text is passed as a plain argument.
    const std::string description = "Copy of \"Studio\" to ‘Backup’ $(touch x) \\ failed.";
    n.sendNotification("Scheduled Copy Failed", "Mirrorlark Copy Failed", description, false);
    // The "--" ends the options, so a title or description starting with a dash is not taken for
    // one. The first text given to sendNotification is not among the arguments.
    EXPECT_EQ(lines(dir / "notify-send.args"), (std::vector<std::string>{"--app-name=Mirrorlark", "--icon=mirrorlark",
                                                                         "--", "Mirrorlark Copy Failed", description}));
    // With a server on the bus the fallback is not run.
    fs::remove(dir / "notify-send.args");
    auto record = bus.startNotificationServer();
    n.sendNotification("Scheduled Copy Succeeded", "Mirrorlark Copy Succeeded", "Copy of A to B was successful.",
                       false);
    // The file from the first call was removed above, so its existence now would mean that the
    // stub had run again.
    EXPECT_FALSE(fs::exists(dir / "notify-send.args"));
    // The record holds application name, icon, summary and body with tabs between them, and its
    // last line is the latest event.
    EXPECT_EQ(lines(record).back(),
              "Mirrorlark\tmirrorlark\tMirrorlark Copy Succeeded\tCopy of A to B was successful.");
}
