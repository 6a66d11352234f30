// The ports of the session library as the application's start installs them:
// the Qt presenter, the known-volume registry, the application's status
// word, and the main controller while it exists (no window and no
// document before and after it). The main queue turns in the Qt loop: a
// missing volume's sheet is ended by the re-check queued there.
#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/ports/ScheduledCopyServices.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "foundation/MLDiskManager.h"
#include "platform/Plist.h"

#include <QApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

// For a while, the presenter the application's start installed, not the test's.
struct ApplicationsPresenter {
    explicit ApplicationsPresenter(FreshApplication& f) : fresh(f) { AlertPresenter::setShared(nullptr); }
    ~ApplicationsPresenter() { AlertPresenter::setShared(&fresh.presenter); }
    FreshApplication& fresh;
};

// The application's registry, except that a volume not mounted where it was
// is not there at all (nothing could mount it): the document must wait.
class GoneUntilRemounted : public VolumeRegistry {
public:
    explicit GoneUntilRemounted(fs::path mountPoint) : mountPoint_(std::move(mountPoint)) { setShared(this); }
    ~GoneUntilRemounted() override { setShared(nullptr); }

    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& v) override {
        return real_.GUIDStringForVolume(v);
    }
    std::optional<UUID> GUIDForVolume(const MLDiskVolume& v, bool r) override { return real_.GUIDForVolume(v, r); }
    MLDiskVolume::Ptr volumeForGUIDString(const std::string& g) override { return real_.volumeForGUIDString(g); }
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string&) override {
        auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(mountPoint_.string()));
        if (v && v->isMounted() && v->mountPath() && fs::path(*v->mountPath()) == mountPoint_) return v;
        return std::unexpected(MLError("MLDiskManager", 2, "not available"));
    }
    std::optional<std::string> volumeLocalizedName(const std::string& g) override {
        return real_.volumeLocalizedName(g);
    }
    void mountVolumeForGUIDString(const std::string&, std::function<void(MLDiskVolume::Ptr)> completion) override {
        completion(nullptr);
    }

private:
    DiskManagerVolumeRegistry real_;
    fs::path mountPoint_;
};

QMessageBox* shownBox() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
    return nullptr;
}

TEST(ApplicationPorts, TheApplicationsOwnBeforeDuringAndAfterItsController) {
    FreshApplication fresh;
    EXPECT_TRUE(dynamic_cast<DiskManagerVolumeRegistry*>(&VolumeRegistry::shared()));
    auto& scheduled = ScheduledCopyServices::shared();
    applicationState().statusWord = statusWord("Busy");
    EXPECT_EQ(scheduled.applicationStatus(), MLFourCharCode("Busy"));
    applicationState().statusWord = statusWord("Idle");
    EXPECT_EQ(scheduled.applicationStatus(), MLFourCharCode("Idle"));

    EXPECT_FALSE(MainControllerServices::shared().document());
    EXPECT_FALSE(MainControllerServices::shared().currentCopySetup());
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        EXPECT_EQ(&MainControllerServices::shared(), &app.controller);
        ASSERT_TRUE(runUntil([&] { return app.controller.document() != nullptr; }, kSlowStepTimeout));
        auto setup = MainControllerServices::shared().currentCopySetup();
        ASSERT_TRUE(setup);
        auto d = app.controller.document();
        EXPECT_EQ(setup->source, d->sourceVolume());
        EXPECT_EQ(setup->target, d->targetVolume());
        EXPECT_EQ(setup->copyMode(), d->copyMode());
        EXPECT_EQ(scheduled.currentDocumentPath(), d->fileName());
        app.controller.applicationWillTerminate();
    }
    EXPECT_FALSE(MainControllerServices::shared().document());
    EXPECT_FALSE(MainControllerServices::shared().currentCopySetup());
    EXPECT_FALSE(scheduled.currentDocumentPath());
}

TEST(ApplicationPorts, AnAlertOfNoKnownWindowIsAQtSheetOfTheMainWindow) {
    FreshApplication fresh;
    ApplicationsPresenter qt(fresh);
    auto* presenter = dynamic_cast<QtAlertPresenter*>(&AlertPresenter::shared());
    ASSERT_TRUE(presenter);
    QWidget window;
    window.show();
    presenter->setMainWindow(&window);
    AlertRequest r;
    r.messageText = "Unable to locate volume.";
    r.buttons = {"Cancel"};
    // A handle that names no widget (a window controller without a window).
    int notAWindow = 0;
    r.window = &notAWindow;
    std::optional<long> answer;
    auto sheet = AlertPresenter::shared().beginSheet(r, [&](long response) { answer = response; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] { return (box = window.findChild<QMessageBox*>()) && box->isVisible(); }, 5s));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    sheet->end(kModalResponseStop);
    EXPECT_EQ(answer, kModalResponseStop);
    presenter->setMainWindow(nullptr);
}

// A settings document whose source is not there: its sheet stands on the Qt
// presenter until the volume is mounted again, and the load completes from
// the main queue, driven by nothing but the Qt loop.
TEST(ApplicationPorts, AMissingVolumesSheetEndsWhenItIsMountedAgain) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    ApplicationsPresenter qt(fresh);
    MLDiskManager::resetSharedInstanceForTesting();
    {
        mltest::LoopVolume vol("ext4", 32, "Returning");
        vol.mount();
        auto live = MLDiskVolume::initWithVolumePath(FileURL::directory(vol.mountPoint().string()));
        ASSERT_TRUE(live);
        auto guid = VolumeRegistry::shared().GUIDStringForVolume(*live);
        ASSERT_TRUE(guid);
        const fs::path mp = vol.mountPoint();
        vol.unmount();
        GoneUntilRemounted registry(mp);

        const fs::path pkg = fresh.home.path() / "Returning.mlsp";
        fs::create_directories(pkg);
        namespace plist = platform::plist;
        ASSERT_TRUE(
            plist::writeFile(pkg / "Session Settings.mlss",
                             plist::Value(plist::Dict{{"MLSessionSettingsVersion", 4}, {"MLSourceVolume", *guid}})));
        auto doc = MLSessionSettings::initWithContentsOfFile(pkg.string(), MLSessionSettings::kDocumentType);
        ASSERT_TRUE(doc);
        int completions = 0;
        doc->loadVolumes([&] { ++completions; });
        EXPECT_EQ(completions, 0);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(runUntil([&] { return (box = shownBox()) != nullptr; }, 10s));
        EXPECT_EQ(box->text().toStdString(), "Unable to locate volume.");
        runEventLoopFor(300ms);
        EXPECT_EQ(completions, 0);
        vol.mount(false, mp);
        EXPECT_TRUE(runUntil([&] { return completions > 0; }, 20s));
        runEventLoopFor(250ms);
        EXPECT_EQ(completions, 1);
        ASSERT_TRUE(doc->sourceVolume());
        EXPECT_EQ(doc->sourceVolume()->name(), "Returning");
        EXPECT_TRUE(runUntil([&] { return shownBox() == nullptr; }, 5s));
        vol.unmount();
    }
    MLDiskManager::resetSharedInstanceForTesting();
}

}  // namespace
