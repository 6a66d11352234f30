// The file-system conversion: the decision over fixture volumes, the sheet's
// texts and states, and, as root, real ext4 loop volumes converted to btrfs
// through the sheet's controller and the privileged shim: the files stay as
// they were and the volume takes copies and snapshots afterwards; a volume
// whose check fails is left as it was, and so are the volumes after it.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/ui/controllers/APFSConverterViewController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/APFSConverterSheet.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskVolume.h"
#include "platform/base/ScopeExit.h"
#include "platform/disks/Disks.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/RegistryWorld.h"
#include "tests/support/TreeBuilder.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace disks = platform::disks;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// What the sheet's view was asked to do, one line a call.
class RecordingConverterView : public APFSConverterView {
public:
    explicit RecordingConverterView(Lines& trace) : trace_(trace) {}
    void setInformativeText(const std::string&) override { trace_.push_back("text"); }
    void setProgressIndicatorHidden(bool h) override { trace_.push_back(h ? "indicator hidden" : "indicator shown"); }
    void setProgressIndeterminate(bool i) override { trace_.push_back(i ? "indeterminate" : "determinate"); }
    void setProgressValue(double v) override { trace_.push_back(fmt::format("value {}", v)); }
    void setConvertEnabled(bool e) override { trace_.push_back(e ? "convert on" : "convert off"); }
    void setCancelEnabled(bool e) override { trace_.push_back(e ? "cancel on" : "cancel off"); }
    void begin(const void*) override { trace_.push_back("begin"); }
    void end() override { trace_.push_back("end"); }

private:
    Lines& trace_;
};

// The outcome of one sheet.
struct Ended {
    std::optional<long> response;
    std::optional<std::string> output;
    int calls = 0;
};

std::shared_ptr<APFSConverterViewController> begin(std::vector<std::shared_ptr<MLDiskVolume>> volumes, Ended& ended,
                                                   const void* window) {
    return APFSConverterViewController::beginConversionSheetWithWindow(
        window, std::move(volumes), [&ended](long response, std::optional<std::string> output) {
            ++ended.calls;
            ended.response = response;
            ended.output = std::move(output);
        });
}

// --- The decision, over fixture volumes --------------------------------------------------

plist::Value fixtureVolume(const std::string& bsd, const std::string& kind, const std::string& directory, bool group,
                           int n) {
    plist::Value e;
    e.set("BSDName", bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, bsd);
    d.set(disks::kDAMediaWhole, false);
    d.set(disks::kDAVolumeKind, kind);
    d.set(disks::kDAVolumeName, bsd);
    d.set(disks::kDAVolumeUUID, fmt::format("0B0B0B0B-0000-0000-0000-{:012}", n));
    d.set(disks::kDAVolumeMountable, true);
    d.set(disks::kDAVolumePath, directory);
    e.set("Description", d);
    plist::Value vol;
    vol.set("Directory", directory);
    e.set("Volume", vol);
    plist::Value m = plist::Dict{};
    if (group) {
        m.set(disks::kIORole, plist::Array{"System"});
        m.set(disks::kIOVolGroupUUID, "22222222-3333-4444-5555-666666666666");
    }
    e.set("Media", m);
    return e;
}

TEST(ConversionDecision, SourceFamilyGroupAndReadinessThenTargetFamily) {
    disks::backend();  // the backend the world puts back, made before the world
    mltest::RegistryWorld world("mlui-convdecide", "log", false);
    auto dir = [&](const std::string& name) {
        fs::create_directories(world.volumesRoot() / name);
        return (world.volumesRoot() / name).string();
    };
    struct Vol {
        std::string bsd, kind;
        bool group, present;
    };
    const std::vector<Vol> vols{
        {"disk4s1", "apfs", true, true},   {"disk4s2", "btrfs", true, true}, {"disk4s3", "apfs", false, true},
        {"disk4s4", "btrfs", true, false}, {"disk4s5", "ext4", true, true},  {"disk4s6", "hfs", false, true},
        {"disk4s7", "ext4", false, true},  {"disk4s8", "xfs", false, true},  {"disk4s9", "btrfs", false, true},
    };
    plist::Array entries;
    int n = 0;
    for (const auto& v : vols)
        entries.push_back(fixtureVolume(
            v.bsd, v.kind, v.present ? dir(v.bsd) : (world.volumesRoot() / "gone" / v.bsd).string(), v.group, ++n));
    world.useFixture(std::move(entries));
    auto volume = [](const std::string& bsd) {
        auto v = MLDiskVolume::initWithBsdName(bsd);
        EXPECT_TRUE(v) << bsd;
        return v;
    };
    struct Case {
        std::string source, target;
        bool needed;
    };
    const std::vector<Case> cases{
        {"disk4s1", "disk4s6", true},   // grouped APFS source, HFS+ target
        {"disk4s1", "disk4s7", true},   // the same, in this system's families
        {"disk4s2", "disk4s7", true},   //
        {"disk4s2", "disk4s6", true},   //
        {"disk4s3", "disk4s7", false},  // no volume group
        {"disk4s4", "disk4s7", false},  // source not ready
        {"disk4s5", "disk4s7", false},  // source of the older family
        {"disk4s1", "disk4s8", false},  // target of another family
        {"disk4s1", "disk4s9", false},  // target already copy-on-write
        {"disk4s1", "disk4s3", false},  //
    };
    for (const auto& c : cases) {
        auto s = volume(c.source), t = volume(c.target);
        ASSERT_TRUE(s && t);
        EXPECT_EQ(HFStoAPFSConverter::volumeRequiresConversion(*t, *s), c.needed) << c.source << " -> " << c.target;
        EXPECT_EQ(HFStoAPFSConverter::volumeRequiresConversion(static_cast<const MLDisk&>(*t),
                                                               static_cast<const MLDisk&>(*s)),
                  c.needed);
    }
}

// --- The sheet ---------------------------------------------------------------------------------

class ConversionSheet : public ::testing::Test {
protected:
    void SetUp() override {
        APFSConverterViewController::setViewFactory([this] { return std::make_unique<RecordingConverterView>(trace); });
    }
    void TearDown() override { APFSConverterViewController::setViewFactory(nullptr); }
    void useSystemVersion(const std::string& version) {
        plist::Value cfg(plist::Dict{});
        cfg.set("SystemVersion", version);
        ASSERT_TRUE(plist::writeFile((dir / "platform.plist").string(), cfg));
        setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
        platform::Config::reloadForTesting();
    }
    ~ConversionSheet() override {
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }

    mluitest::FreshApplication fresh;
    mltest::TempDir dir{"mlui-convsheet"};
    Lines trace;
    int window = 0;  // stands for the main window
};

TEST_F(ConversionSheet, TextsNamesAndVersions) {
    struct Case {
        Lines names;
        std::string list;
    };
    for (const auto& c : std::vector<Case>{{{"Alpha"}, "Alpha"},
                                           {{"Alpha", "Beta"}, "Alpha and Beta"},
                                           {{"Alpha", "Beta", "Gamma"}, "Alpha, Beta and Gamma"},
                                           {{}, ""}})
        EXPECT_EQ(APFSConverterViewController::nameList(c.names), c.list);
    for (auto [version, text] : {std::pair{"10.15.0", "10.15"}, {"11.2.3", "11.2.3"}, {"12.0", "12.0"}}) {
        useSystemVersion(version);
        EXPECT_EQ(APFSConverterViewController().macOS(), text) << version;
    }
}

TEST_F(ConversionSheet, CancelAtOnceAndNoWindow) {
    Ended ended;
    // No volumes here: the sheet needs none to be cancelled, and Convert does nothing without them.
    auto sheet = begin({}, ended, &window);
    EXPECT_EQ(trace, (Lines{"indicator hidden", "begin"}));
    EXPECT_TRUE(sheet->progressIndicatorHidden());
    EXPECT_TRUE(sheet->convertEnabled() && sheet->cancelEnabled());
    sheet->convert();
    EXPECT_FALSE(sheet->progress());
    sheet->cancel();
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.response, 0);
    EXPECT_EQ(ended.output, std::nullopt);
    EXPECT_EQ(trace.back(), "end");
    sheet->cancel();
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(APFSConverterViewController::current(), sheet);

    Ended none;
    trace.clear();
    auto hidden = begin({}, none, nullptr);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(APFSConverterViewController::current(), hidden);  // it takes the slot all the same
}

// The widget: Convert and Cancel reach the controller; Escape does not take
// the sheet away while Cancel is off.
TEST_F(ConversionSheet, WidgetButtonsAndEscape) {
    QWidget parent;
    parent.resize(560, 300);
    parent.show();
    APFSConverterSheet sheet(&parent);
    int converts = 0, cancels = 0;
    sheet.onConvert = [&] { ++converts; };
    sheet.onCancel = [&] { ++cancels; };
    sheet.begin(&parent);
    sheet.convertButton()->click();
    EXPECT_EQ(converts, 1);
    sheet.setCancelEnabled(false);
    sheet.dialog()->reject();
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(sheet.dialog()->isVisible());
    sheet.setCancelEnabled(true);
    sheet.dialog()->reject();
    EXPECT_EQ(cancels, 1);
    sheet.setProgressIndeterminate(false);
    sheet.setProgressValue(49.6);
    EXPECT_EQ(sheet.progressIndicator()->value(), 50);
    sheet.end();
    EXPECT_FALSE(sheet.dialog()->isVisible());
}

// --- As root: real volumes ------------------------------------------------------------------

class RootConversion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root (loop volumes)";
        if (!mltest::haveTool("btrfs-convert")) GTEST_SKIP() << "needs btrfs-convert";
        APFSConverterViewController::setViewFactory([this] { return std::make_unique<RecordingConverterView>(trace); });
    }
    void TearDown() override {
        APFSConverterViewController::setViewFactory(nullptr);
        mluitest::stopAgent();
    }
    static std::string blkidType(const std::string& device) {
        return mltest::trimmed(mltest::run({"blkid", "-p", "-o", "value", "-s", "TYPE", device}).out);
    }
    static std::shared_ptr<MLDiskVolume> volumeAt(const fs::path& mountPoint) {
        return MLDiskVolume::initWithVolumePath(FileURL::directory(mountPoint.string()));
    }
    // Waits for the sheet to end or to show its failure.
    bool settle(const std::shared_ptr<APFSConverterViewController>& sheet, const Ended& ended) {
        return mluitest::runUntil([&] { return ended.calls > 0 || sheet->output().has_value(); }, 120s);
    }

    mluitest::FreshApplication fresh;
    Lines trace;
    int window = 0;
};

TEST_F(RootConversion, Ext4BecomesBtrfsWithItsFilesAndTakesCopiesAndSnapshots) {
    // Block size 4096: btrfs-convert takes no smaller blocks.
    mltest::LoopVolume target("ext4", 256, "ConvTarget", {"-b", "4096"});
    target.mount();
    mltest::TreeBuilder tree(target.mountPoint());
    tree.buildFullTree(1024 * 1024);
    const std::string uuid = target.uuid();
    // The volume as it was, for comparison: a copy of its image under a new UUID.
    mltest::TempDir keep("mlui-convkeep");
    target.unmount();
    ASSERT_EQ(mltest::run({"cp", "--sparse=always", target.image().string(), (keep / "before.img").string()}).status,
              0);
    ASSERT_EQ(mltest::run({"e2fsck", "-f", "-p", (keep / "before.img").string()}).status, 0);
    ASSERT_EQ(mltest::run({"tune2fs", "-U", "random", (keep / "before.img").string()}).status, 0);
    target.mount();
    auto volume = volumeAt(target.mountPoint());
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->volumeKind(), "ext4");

    Ended ended;
    auto sheet = begin({volume}, ended, &window);
    EXPECT_NE(sheet->informativeText().find("requires APFS formatting for ConvTarget.  Mirrorlark can try to convert "
                                            "the volume from HFS+ to APFS where possible."),
              std::string::npos)
        << sheet->informativeText();
    trace.clear();
    sheet->convert();
    EXPECT_FALSE(sheet->convertEnabled());
    EXPECT_FALSE(sheet->cancelEnabled());
    EXPECT_FALSE(sheet->progressIndicatorHidden());
    ASSERT_TRUE(sheet->progress());
    EXPECT_EQ(sheet->progress()->totalUnitCount(), 1);
    EXPECT_TRUE(sheet->observingProgress());
    ASSERT_TRUE(settle(sheet, ended));
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.response, 1) << sheet->informativeText() << "\n" << ended.output.value_or("(none)");
    ASSERT_TRUE(ended.output);
    EXPECT_NE(ended.output->find("Converted " + target.device() + " to btrfs at " + target.mountPoint().string()),
              std::string::npos)
        << *ended.output;
    EXPECT_EQ(sheet->progress()->completedUnitCount(), 1);
    EXPECT_FALSE(sheet->observingProgress());  // the observation ended with the progress
    EXPECT_EQ(sheet->progress()->observerCount(), 0u);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "end"), 1);

    // Converted in place: btrfs, the same UUID and label, mounted where it was.
    EXPECT_EQ(blkidType(target.device()), "btrfs");
    EXPECT_EQ(target.uuid(), uuid);
    EXPECT_EQ(mltest::findmnt(target.device()), target.mountPoint().string());
    EXPECT_NE(mltest::mountOptions(target.mountPoint()).find("nosuid"), std::string::npos);
    EXPECT_FALSE(fs::exists(target.mountPoint() / "ext2_saved"));
    auto after = volumeAt(target.mountPoint());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->volumeKind(), "btrfs");
    EXPECT_EQ(after->name(), "ConvTarget");

    // Every item as it was.
    const fs::path before = keep / "mnt";
    fs::create_directories(before);
    auto attached = mltest::run({"losetup", "-f", "-r", "--show", (keep / "before.img").string()});
    ASSERT_EQ(attached.status, 0) << attached.err;
    const std::string device = mltest::trimmed(attached.out);
    platform::ScopeExit detach([&] {
        mltest::run({"umount", before.string()});
        mltest::run({"losetup", "-d", device});
    });
    ASSERT_EQ(mltest::run({"mount", "-o", "ro,nosuid,nodev", device, before.string()}).status, 0);
    auto differences = mltest::compareTrees(before, target.mountPoint());
    EXPECT_TRUE(differences.empty()) << mltest::describeDifferences(differences);

    // A copy target with snapshots: the engine copies onto it, and a snapshot
    // of the copy holds the copy.
    mltest::LoopVolume source("ext4", 64, "ConvSource");
    source.mount();
    mltest::TreeBuilder(source.mountPoint()).buildFullTree(512 * 1024);
    mlcopytest::PlatformConfig config;
    auto run = mlcopytest::runCopy(
        {"-p", "-x", "-c", "all", source.mountPoint().string(), target.mountPoint().string()}, &config);
    ASSERT_EQ(run.status, 0) << run.err;
    differences = mltest::compareTrees(source.mountPoint(), target.mountPoint());
    EXPECT_TRUE(differences.empty()) << mltest::describeDifferences(differences);
    auto snapshot = disks::backend().createLocalSnapshot(target.mountPoint().string());
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    const auto names = disks::backend().localSnapshots(target.mountPoint().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find(*snapshot), std::string::npos) << names[0];
    // The snapshot's folder, made in the volume's root, gave that root a new time.
    mltest::CompareOptions snapshotOptions;
    snapshotOptions.compareRootMetadata = false;
    differences =
        mltest::compareTrees(source.mountPoint(), target.mountPoint() / ".mlsnapshots" / names[0], snapshotOptions);
    EXPECT_TRUE(differences.empty()) << mltest::describeDifferences(differences);
    ASSERT_TRUE(disks::backend().deleteLocalSnapshot(target.mountPoint().string(), names[0]));
}

// Two volumes, the first failing its check: one command runs, the first is
// mounted again unconverted with its files, the second is never touched, and
// the sheet shows the failure with only Cancel; its output ends with the
// error's description.
TEST_F(RootConversion, AVolumeFailingItsCheckIsLeftAsItWasAndStopsTheRest) {
    mltest::LoopVolume broken("ext4", 128, "Broken", {"-b", "4096"});
    mltest::LoopVolume next("ext4", 128, "Untouched", {"-b", "4096"});
    broken.mount();
    mltest::writeFile(broken.mountPoint() / "keep.txt", "still here\n");
    broken.unmount();
    // A wrong link count on the first file's inode: the check finds it.
    ASSERT_EQ(mltest::run({"debugfs", "-w", "-R", "set_inode_field /keep.txt links_count 5", broken.device()}).status,
              0);
    broken.mount();
    next.mount();
    auto first = volumeAt(broken.mountPoint());
    auto second = volumeAt(next.mountPoint());
    ASSERT_TRUE(first && second);

    Ended ended;
    auto sheet = begin({first, second}, ended, &window);
    EXPECT_NE(sheet->informativeText().find("for Broken and Untouched.  Mirrorlark can try to convert the volumes"),
              std::string::npos);
    sheet->convert();
    ASSERT_TRUE(settle(sheet, ended));
    EXPECT_EQ(ended.calls, 0);  // the sheet stays up with the failure
    EXPECT_EQ(sheet->progress()->completedUnitCount(), 0);
    EXPECT_FALSE(sheet->progress()->isFinished());
    EXPECT_TRUE(sheet->progressIndicatorHidden());
    EXPECT_FALSE(sheet->convertEnabled());
    EXPECT_TRUE(sheet->cancelEnabled());
    EXPECT_TRUE(sheet->informativeText().starts_with("Mirrorlark cannot automatically make “Broken” macOS " +
                                                     sheet->macOS() + " ready."))
        << sheet->informativeText();
    EXPECT_NE(sheet->informativeText().find("(above the \"Broken\" volume)"), std::string::npos);
    const std::string output = sheet->output().value_or("");
    EXPECT_NE(output.find("The check of " + broken.device() + " found errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("Converting " + next.device()), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("}")) << output;
    EXPECT_NE(output.rfind("Mirrorlark (65): Broken"), std::string::npos) << output;

    EXPECT_EQ(blkidType(broken.device()), "ext4");
    EXPECT_EQ(mltest::findmnt(broken.device()), broken.mountPoint().string());
    EXPECT_EQ(mltest::readFile(broken.mountPoint() / "keep.txt"), "still here\n");
    EXPECT_EQ(blkidType(next.device()), "ext4");
    EXPECT_EQ(mltest::findmnt(next.device()), next.mountPoint().string());

    if (const char* shots = std::getenv("ML_SCREENSHOT_DIR")) {
        // The failure as the user sees it, on the real sheet.
        QWidget parent;
        parent.resize(640, 200);
        parent.show();
        APFSConverterSheet view(&parent);
        view.setInformativeText(sheet->informativeText());
        view.setProgressIndicatorHidden(true);
        view.setConvertEnabled(false);
        view.begin(&parent);
        mluitest::runEventLoopFor(200ms);
        EXPECT_TRUE(view.dialog()->grab().save(QString("%1/conversion-failed.png").arg(shots), "PNG"));
    }
    sheet->cancel();
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.response, 0);
    EXPECT_EQ(ended.output, output);
}

// The shim converts only an ext volume mounted exactly at the path it is given.
TEST_F(RootConversion, OnlyAnExtVolumeAtItsMountPointIsConverted) {
    mltest::LoopVolume other("btrfs", 128, "Other");
    other.mount();
    mltest::TempDir folder("mlui-convfolder");
    for (const fs::path& at : {other.mountPoint(), folder.path(), other.mountPoint() / ".."}) {
        std::optional<MLError> error;
        AuthTaskController::sharedTask().executeBashCommandWithPrivilege(
            "convert_volume_to_apfs", {at.string()},
            [&](std::optional<MLError> e, std::optional<std::string>) { error = std::move(e); });
        ASSERT_TRUE(error) << at;
        EXPECT_EQ(error->code, 64) << at;
    }
    EXPECT_EQ(blkidType(other.device()), "btrfs");
    EXPECT_EQ(mltest::findmnt(other.device()), other.mountPoint().string());
}

// The main window's conversion of a copy's target: the output goes beside
// the run log, and the caller hears the sheet's response (a volume that
// btrfs-convert refuses, here for its small blocks, is mounted again as it was).
TEST_F(RootConversion, OutputIsKeptBesideTheRunLog) {
    mltest::LoopVolume small("ext4", 64, "SmallBlocks", {"-b", "1024"});
    small.mount();
    auto volume = volumeAt(small.mountPoint());
    ASSERT_TRUE(volume);
    mltest::TempDir logs("mlui-convlogs");
    mluitest::Launched app;
    ASSERT_TRUE(app.launched);
    Logger::sharedInstance().newLogInFolder(logs.path().string());
    const auto logPath = Logger::sharedInstance().logFilePath();
    ASSERT_TRUE(logPath);
    std::optional<long> response;
    app.controller.beginConversionOfTarget(volume, [&](long r) { response = r; });
    auto sheet = APFSConverterViewController::current();
    ASSERT_TRUE(sheet);
    sheet->convert();
    ASSERT_TRUE(mluitest::runUntil([&] { return sheet->output().has_value(); }, 60s));
    EXPECT_FALSE(response);
    sheet->cancel();
    EXPECT_EQ(response, 0);
    const fs::path kept = *logPath + ".hfs_to_apfs_conversion";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(mltest::readFile(kept), *sheet->output());
    EXPECT_NE(mltest::readFile(kept).find("btrfs-convert failed on " + small.device()), std::string::npos)
        << mltest::readFile(kept);
    EXPECT_EQ(blkidType(small.device()), "ext4");
    EXPECT_EQ(mltest::findmnt(small.device()), small.mountPoint().string());
}

// The sheet as it first explains itself, on the real widget.
TEST(ConversionScreenshot, ExplainingSheet) {
    const char* shots = std::getenv("ML_SCREENSHOT_DIR");
    if (!shots) GTEST_SKIP() << "ML_SCREENSHOT_DIR names where screenshots go";
    mluitest::FreshApplication fresh;
    QWidget parent;
    parent.resize(640, 200);
    parent.show();
    APFSConverterViewController::setViewFactory([&parent] { return std::make_unique<APFSConverterSheet>(&parent); });
    Ended ended;
    int window = 0;
    auto sheet = begin({}, ended, &window);
    // The text of one volume, as a sheet with a volume named "Backup" shows it.
    auto* view = dynamic_cast<APFSConverterSheet*>(sheet->view());
    ASSERT_TRUE(view);
    view->setInformativeText(
        "macOS " + sheet->macOS() +
        " requires APFS formatting for Backup.  Mirrorlark can try to convert the volume from HFS+ to APFS where "
        "possible.\n\nThis conversion is done by the same Apple process that converts startup volumes from HFS+ to "
        "APFS, may fail, and cannot be undone: in the event of an error, you’ll have to manually reformat the volume "
        "as APFS.");
    mluitest::runEventLoopFor(200ms);
    EXPECT_TRUE(view->dialog()->grab().save(QString("%1/conversion-sheet.png").arg(shots), "PNG"));
    sheet->cancel();
    APFSConverterViewController::setViewFactory(nullptr);
}

}  // namespace
