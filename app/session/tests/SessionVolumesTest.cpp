// Resolution of a settings document's volumes against real loop-device
// volumes, with a scripted registry and scripted sheets.
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/DiskVolume.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLVolumeReference.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchive.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// Answers from what the test says: which GUID names which mount point, and
// whether it is mounted now.
class ScriptedRegistry : public VolumeRegistry {
public:
    // The registry puts itself in the process-wide slot that settings code asks, and takes itself
    // out on destruction. Two of these alive at once would break each other: the second replaces
    // the first, and whichever goes first clears the slot for both.
    ScriptedRegistry() { VolumeRegistry::setShared(this); }
    ~ScriptedRegistry() override { VolumeRegistry::setShared(nullptr); }

    std::map<std::string, fs::path> mountPoints;  // guid → where it mounts
    // Runs on the mount thread, before the completion. When empty, the request mounts nothing and
    // the completion gets null, unless the volume was mounted some other way.
    std::function<void(const std::string&)> mountAction;
    // Picks the path a load takes for an absent volume: in the tests 0 leads to a mount request
    // under "Mounting volume.", 2 to the "Unable to locate volume." sheet.
    long notMountedCode = 2;
    int mountRequests = 0;

    // An entry in the map only says where a volume would mount. Mount state is asked afresh on
    // every call, so a volume mounted halfway through a load is found by the next look-up. Unknown
    // GUID and unmounted volume both give null.
    MLDiskVolume::Ptr live(const std::string& guid) {
        auto it = mountPoints.find(guid);
        if (it == mountPoints.end()) return nullptr;
        auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(it->second.string()));
        return v && v->isMounted() ? v : nullptr;
    }
    // Reverse look-up by mount path. Both sides are normalised as text only, so "/a/./b" matches
    // "/a/b", but a symbolic link to the mount point does not match.
    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& v) override {
        for (const auto& [g, p] : mountPoints)
            if (v.mountPath() && fs::path(*v.mountPath()).lexically_normal() == p.lexically_normal()) return g;
        return std::nullopt;
    }
    std::optional<UUID> GUIDForVolume(const MLDiskVolume& v, bool) override {
        auto s = GUIDStringForVolume(v);
        return s ? UUID::fromString(*s) : std::nullopt;
    }
    MLDiskVolume::Ptr volumeForGUIDString(const std::string& g) override { return live(g); }
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string& g) override {
        if (auto v = live(g)) return v;
        return std::unexpected(MLError("MLDiskManager", notMountedCode, "not mounted"));
    }
    // The name has curly quotes of its own, so a sheet that quotes it must show them nested.
    std::optional<std::string> volumeLocalizedName(const std::string&) override { return "Backup “B”"; }
    void mountVolumeForGUIDString(const std::string& g, std::function<void(MLDiskVolume::Ptr)> completion) override {
        // The thread copies the GUID and the completion because the caller's references may be
        // gone when it runs. It keeps a bare pointer to the registry, which therefore has to
        // outlive the mount.
        ++mountRequests;
        // The mount completes on another thread, as the registry's does.
        std::thread([this, g, completion] {
            if (mountAction) mountAction(g);
            completion(live(g));
        }).detach();
    }
};

// Every test gets fresh settings, scripted sheets and its own registry. The registry is declared
// last, so it is the first member destroyed and leaves the shared slot while the others still
// exist.
struct VolumesFixture : ::testing::Test {
    FreshSettings home;
    ScriptedAlertPresenter presenter;
    FakeMainController shell;
    ScriptedRegistry registry;
    VolumesFixture() {
        // An engaged optional holding an empty list: the crontab was read and has no jobs. The
        // machine's real crontab stays out of the tests.
        MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
        fs::create_directories(MLAppSettings::sharedSettings().pathToSavedSettings());
    }
    ~VolumesFixture() override {
        MLSessionSettings::setCrontabReader(nullptr);
        // Blocks still queued may refer to the fixture's members, so they run here, in the
        // destructor's body, before any member is destroyed.
        platform::dispatch::drainMainQueue();
    }
    fs::path pkg(const std::string& n) { return fs::path(MLAppSettings::sharedSettings().pathToSavedSettings()) / n; }
    // Writes the dictionary as the settings file of a package folder, then opens that package. A
    // name used again has its settings file rewritten, so each case of a table starts from its own
    // dictionary.
    MLSessionSettings::Ptr openWith(const std::string& name, const Dict& d) {
        fs::create_directories(pkg(name));
        EXPECT_TRUE(platform::plist::writeFile(pkg(name) / "Session Settings.mlss", Value(d)));
        return MLSessionSettings::initWithContentsOfFile(pkg(name).string(), MLSessionSettings::kDocumentType);
    }
    // Loads the document's volumes and runs the main queue until the load's
    // completion has run (once; false when it did not within a while).
    bool load(MLSessionSettings& doc) {
        int completions = 0;
        doc.loadVolumes([&] { ++completions; });
        bool ran = platform::RunLoop::main().runUntil([&] { return completions > 0; },
                                                      std::chrono::steady_clock::now() + std::chrono::seconds(20));
        // A late second run of the completion would show here.
        platform::RunLoop::main().runFor(std::chrono::milliseconds(250));
        // After a timeout the count must still be 0 here, which also catches a completion that
        // arrives during the extra 250 ms.
        EXPECT_EQ(completions, ran ? 1 : 0);
        return ran;
    }
};

const std::string kGUID = "6F1E2D3C-0000-4000-8000-00000000B0B0";

// A loop volume "Backup" that the registry knows as kGUID, mounted (when the
// test mounts it) on a folder of its own.
struct BackupVolume {
    explicit BackupVolume(ScriptedRegistry& registry) {
        fs::create_directories(mountPoint);
        registry.mountPoints[kGUID] = mountPoint;
    }
    // Members are built in this order before the constructor's body runs: the mount point is
    // derived from the temporary folder, so it has to stay below it, and the body can already use
    // both.
    mltest::LoopVolume vol{"ext4", 32, "Backup"};
    mltest::TempDir at{"mlsession-mnt"};
    fs::path mountPoint = at / "Backup";
};

}  // namespace

// Runs each way a source GUID can resolve or fail, and checks which sheets appear, in what order,
// and how they end. The completion is expected in every case, also when no volume is found.
TEST_F(VolumesFixture, ResolutionTable) {
    ML_REQUIRE_ROOT();
    BackupVolume backup(registry);
    auto& vol = backup.vol;
    const fs::path& mp = backup.mountPoint;
    registry.mountAction = [&](const std::string&) { vol.mount(false, mp); };

    // One row: the starting state, the answers queued for the sheets, then the expected message
    // texts in order and whether a source volume results.
    struct Case {
        const char* what;
        bool mountedFirst;
        long notMountedCode;
        bool unattended;
        std::vector<ScriptedAnswer> answers;
        std::vector<std::string> sheets;
        bool resolved;
    };
    // An answer without a button leaves its sheet standing until the load closes it; its action,
    // if given, changes the world meanwhile. In "automountable, not mounted, then cancelled" the
    // first answer clears the mount action, so the request yields null and the load goes on to the
    // locate sheet, where the second answer presses Cancel. Unattended rows expect no sheet at
    // all, yet code 0 still mounts.
    std::vector<Case> cases = {
        {"ready", true, 2, false, {}, {}, true},
        {"automountable, mounted on request", false, 0, false, {ScriptedAnswer{}}, {"Mounting volume."}, true},
        {"missing, then attached",
         false,
         2,
         false,
         {ScriptedAnswer{std::nullopt, 0,
                         [&] {
                             platform::dispatch::Queue::main().after(std::chrono::milliseconds(300),
                                                                     [&] { vol.mount(false, mp); });
                         }}},
         {"Unable to locate volume."},
         true},
        {"missing, then cancelled",
         false,
         2,
         false,
         {ScriptedAnswer{kAlertFirstButtonReturn, 250, {}}},
         {"Unable to locate volume."},
         false},
        {"missing, cancelled at once",
         false,
         2,
         false,
         {ScriptedAnswer{kAlertFirstButtonReturn, 0, {}}},
         {"Unable to locate volume."},
         false},
        {"automountable, not mounted, then cancelled",
         false,
         0,
         false,
         {ScriptedAnswer{std::nullopt, 0, [&] { registry.mountAction = nullptr; }},
          ScriptedAnswer{kAlertFirstButtonReturn, 200, {}}},
         {"Mounting volume.", "Unable to locate volume."},
         false},
        {"unattended", false, 2, true, {}, {}, false},
        {"unattended, automountable", false, 0, true, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The state is set explicitly for each row. Since every row also ends with an unmount,
        // this one often meets a volume that is already unmounted.
        if (c.mountedFirst)
            vol.mount(false, mp);
        else
            vol.unmount();
        registry.notMountedCode = c.notMountedCode;
        MLAppSettings::sharedSettings().setIsRunningUnAttended(c.unattended);
        for (const auto& a : c.answers) presenter.script(a);
        // The presenter's list grows over the whole test, so only entries from this index on
        // belong to the current row.
        size_t before = presenter.shown().size();
        auto doc = openWith("Table.mlsp", Dict{{"MLSessionSettingsVersion", 4}, {"MLSourceVolume", kGUID}});
        ASSERT_TRUE(doc);
        ASSERT_TRUE(load(*doc));
        std::vector<std::string> shown;
        for (size_t i = before; i < presenter.shown().size(); ++i)
            shown.push_back(presenter.shown()[i].request.messageText);
        EXPECT_EQ(shown, c.sheets);
        for (size_t i = before; i < presenter.shown().size(); ++i) {
            const auto& s = presenter.shown()[i];
            EXPECT_EQ(s.request.buttons.size(), 1u);
            EXPECT_NE(s.request.informativeText.find("“Backup “B””"), std::string::npos) << s.request.informativeText;
            // A resolved load closes its own sheet with the stop response, which tells it apart
            // from a press on the sheet's single button.
            if (c.resolved) EXPECT_EQ(s.endedWith, kModalResponseStop);
        }
        ASSERT_EQ(doc->sourceVolume() != nullptr, c.resolved);
        if (c.resolved) {
            EXPECT_EQ(fs::path(doc->sourceVolume()->path()->fileSystemPath()), mp);
            EXPECT_EQ(doc->sourceVolumeName(), doc->sourceVolume()->name());
        }
        // The document has no target key, so the target stays empty and, as the sheet list shows,
        // nobody is asked about it.
        EXPECT_FALSE(doc->targetVolume());
        vol.unmount();
        // One row clears the action; without this the later "unattended, automountable" row would
        // have nothing to mount its volume.
        registry.mountAction = [&](const std::string&) { vol.mount(false, mp); };
    }
    // The flag lives in the shared settings, not in the document, so it is put back by hand.
    MLAppSettings::sharedSettings().setIsRunningUnAttended(false);
}

// The waits turn no loop: the load returns while its sheet stands, before the
// volume is there and before anything queued on the main queue ahead of it
// has run; the completion comes later, once, from the main queue.
TEST_F(VolumesFixture, LoadReturnsAtOnceAndCompletesLaterFromTheMainQueue) {
    ML_REQUIRE_ROOT();
    BackupVolume backup(registry);
    auto& vol = backup.vol;
    const fs::path& mp = backup.mountPoint;

    struct Case {
        const char* what;
        long notMountedCode;
        const char* sheet;
    };
    const Case cases[] = {
        {"missing until the test mounts it", 2, "Unable to locate volume."},
        {"automountable, the mount takes its time", 0, "Mounting volume."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry.notMountedCode = c.notMountedCode;
        std::promise<void> go;
        // A shared future because the lambda below is stored in a std::function, which needs a
        // copyable callable; a plain std::future can only be moved.
        std::shared_future<void> started = go.get_future().share();
        // Blocks the registry's mount thread, not the main one, until the test opens the gate.
        // That holds the mount back long enough to inspect the standing sheet.
        registry.mountAction = [&, started](const std::string&) {
            started.wait();
            vol.mount(false, mp);
        };
        auto doc = openWith("Later.mlsp", Dict{{"MLSessionSettingsVersion", 4}, {"MLSourceVolume", kGUID}});
        ASSERT_TRUE(doc);
        size_t before = presenter.shown().size();

        bool queuedAhead = false;
        // Queued before the load starts, so it would already have run if loadVolumes turned the
        // main queue while waiting.
        platform::dispatch::Queue::main().async([&] { queuedAhead = true; });
        int completions = 0;
        bool fromMainQueue = false, hadVolume = false;
        doc->loadVolumes([&] {
            ++completions;
            // Being on the main thread is not enough: a direct call from the test's own body would
            // be there too. The completion must run as a block of the main queue.
            fromMainQueue = platform::dispatch::isMainThread() && platform::dispatch::Queue::main().isCurrent();
            hadVolume = doc->sourceVolume() != nullptr;
        });
        EXPECT_FALSE(queuedAhead) << "the load ran the main queue";
        EXPECT_EQ(completions, 0);
        EXPECT_FALSE(doc->sourceVolume());
        ASSERT_EQ(presenter.shown().size(), before + 1);
        EXPECT_EQ(presenter.shown().back().request.messageText, c.sheet);
        // No answer is scripted in this test, so the sheet is still open and only the volume's
        // arrival can end it.
        EXPECT_FALSE(presenter.shown().back().endedWith);

        // The volume appears only now.
        go.set_value();
        // With code 0 the released mount thread does the mounting; with code 2 the volume has to
        // turn up from outside, so the test mounts it.
        if (c.notMountedCode != 0) vol.mount(false, mp);
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return completions > 0; },
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        platform::RunLoop::main().runFor(std::chrono::milliseconds(250));
        EXPECT_TRUE(queuedAhead);
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(fromMainQueue);
        EXPECT_TRUE(hadVolume);
        ASSERT_TRUE(doc->sourceVolume());
        EXPECT_EQ(fs::path(doc->sourceVolume()->path()->fileSystemPath()), mp);
        EXPECT_EQ(presenter.shown()[before].endedWith, kModalResponseStop);
        // The action refers to the volume and path of this test's body, while the registry belongs
        // to the fixture and lives longer.
        registry.mountAction = nullptr;
        vol.unmount();
    }
}

// A version 2 document holds archived volume objects under keys that differ from the new ones only
// in case: "MLsourceVolume" against "MLSourceVolume". The source is found and migrated, the target
// is cancelled and must keep its old record.
TEST_F(VolumesFixture, LegacyArchiveIsResolvedAndMigratedOnSave) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume vol("ext4", 32, "OldDisk");
    vol.mount();
    auto legacy = DiskVolume::volumeWithMountPath(vol.mountPoint().string());
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->setUUID(0x1234, 0x5678));
    std::string archive = platform::KeyedArchiver::archivedDataWithRootObject(*legacy);
    // Ties the mount point to the GUID that the save is expected to write in place of the archive.
    registry.mountPoints[kGUID] = vol.mountPoint();

    // An archive of a volume that is nowhere: the sheet, then Cancel.
    mltest::LoopVolume gone("ext4", 32, "Gone");
    // The volume has to be mounted while it is archived; detaching it afterwards leaves an archive
    // that matches nothing.
    gone.mount();
    auto goneVolume = DiskVolume::volumeWithMountPath(gone.mountPoint().string());
    ASSERT_TRUE(goneVolume->setUUID(0x9999, 0x1));
    std::string goneArchive = platform::KeyedArchiver::archivedDataWithRootObject(*goneVolume);
    gone.detach();

    // One Cancel is enough: the source is mounted and asks nothing, so the only sheet is the
    // target's.
    presenter.script({kAlertFirstButtonReturn, 150, {}});
    auto doc = openWith("Legacy.mlsp", Dict{{"MLSessionSettingsVersion", 2},
                                            {"MLsourceVolume", Value::data(archive)},
                                            {"MLtargetVolume", Value::data(goneArchive)}});
    ASSERT_TRUE(doc);
    ASSERT_TRUE(load(*doc));
    ASSERT_TRUE(doc->sourceVolume());
    EXPECT_EQ(fs::path(doc->sourceVolume()->path()->fileSystemPath()), vol.mountPoint());
    EXPECT_FALSE(doc->targetVolume());
    // Resolving the old archive counts as an edit, although the user changed nothing, so the
    // document knows it has something to save.
    EXPECT_TRUE(doc->isDocumentEdited());
    ASSERT_EQ(presenter.shown().size(), 1u);
    EXPECT_EQ(presenter.shown()[0].request.messageText, "Mirrorlark cannot find target volume “Gone”.");

    ASSERT_TRUE(doc->writeToFile(pkg("Legacy.mlsp").string(), MLSessionSettings::kDocumentType));
    auto saved = platform::plist::readFile(pkg("Legacy.mlsp") / "Session Settings.mlss");
    ASSERT_TRUE(saved);
    // The version goes from 2 to 4 even though one volume was left unmigrated.
    EXPECT_EQ((*saved)["MLSessionSettingsVersion"], Value(4));
    EXPECT_EQ((*saved)["MLSourceVolume"].asString(), kGUID);
    EXPECT_FALSE(saved->contains("MLsourceVolume"));
    // The target was not resolved: its legacy key stays.
    EXPECT_TRUE(saved->contains("MLtargetVolume"));
    // Without a resolved volume no new key is written, so the old archive remains the only record
    // of the target.
    EXPECT_FALSE(saved->contains("MLTargetVolume"));
    EXPECT_EQ((*saved)["MLsourceVolumeName"].asString(), doc->sourceVolume()->name());
}

// Follows an image target from a version 3 URL, through a save that stores other data in its
// place, to a reopened document that must find the same file.
TEST_F(VolumesFixture, ImageTargetsByURLDataAndBookmark) {
    mltest::TempDir images("mlsession-images");
    fs::path image = images / "Copy of Disk.sparseimage";
    // An empty file will do: resolution goes by the file's path and does not need valid image
    // contents. The spaces in its name must survive each way of storing it.
    mltest::writeFile(image, "");
    std::string url = FileURL(image.string()).absoluteString();
    auto doc = openWith("Image.mlsp", Dict{{"MLSessionSettingsVersion", 3}, {"MLTargetVolume", Value::data(url)}});
    ASSERT_TRUE(doc);
    ASSERT_TRUE(load(*doc));
    auto target = std::dynamic_pointer_cast<MLDiskImageFile>(doc->targetVolume());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path()->fileSystemPath(), image.string());
    // The name drops the extension: "Copy of Disk.sparseimage" becomes "Copy of Disk".
    EXPECT_EQ(doc->targetVolumeName(), "Copy of Disk");
    ASSERT_TRUE(doc->writeToFile(pkg("Image.mlsp").string(), MLSessionSettings::kDocumentType));

    auto again =
        MLSessionSettings::initWithContentsOfFile(pkg("Image.mlsp").string(), MLSessionSettings::kDocumentType);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sessionSettingsVersion(), 4);
    const Value& stored = again->sessionSettings()["MLTargetVolume"];
    ASSERT_TRUE(stored.isData());
    // Still data under the same key, but no longer the URL's bytes: the save has replaced the old
    // form.
    EXPECT_NE(std::string(stored.asData().begin(), stored.asData().end()), url);
    // Side-effect free look-up and the loaded volume agree.
    auto fromStore = std::dynamic_pointer_cast<MLDiskImageFile>(again->targetVolumeFromBackingStore());
    ASSERT_TRUE(fromStore);
    EXPECT_EQ(fromStore->path()->fileSystemPath(), image.string());
    ASSERT_TRUE(load(*again));
    ASSERT_TRUE(again->targetVolume());
    EXPECT_EQ(again->targetVolume()->path()->fileSystemPath(), image.string());
    EXPECT_TRUE(again->targetVolumeIsUnmountable());
    EXPECT_FALSE(again->sourceVolumeFromBackingStore());
    auto ref = again->targetVolumeReference();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->volumeRef().kind, VolumeReference::Kind::image);
}
