// The source and target choices over fixture volumes (APFS groups, foreign
// and read-only volumes, an attached image) and disk-image files: which
// volume each menu offers, what a choice on one side does to the other, the
// image panels, the refusals of foreign file systems, the copy-script menu
// and the opening of settings files.
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "platform/disks/Disks.h"
#include "tests/support/RegistryWorld.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace disks = platform::disks;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

const char* kGroup = "11111111-2222-3333-4444-555555555555";

plist::Value whole(const std::string& bsd, std::optional<std::string> imagePath = {}) {
    plist::Value e;
    e.set("BSDName", bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, bsd);
    d.set(disks::kDAMediaWhole, true);
    d.set(disks::kDAMediaSize, int64_t(1) << 34);
    d.set(disks::kDADeviceInternal, !imagePath);
    e.set("Description", d);
    plist::Value m = plist::Dict{};
    if (imagePath) m.set(disks::kIOImagePath, plist::Data(imagePath->begin(), imagePath->end()));
    e.set("Media", m);
    return e;
}

struct Vol {
    std::string bsd, name, kind, format, directory;
    const char* role = nullptr;
};

plist::Value volume(const Vol& v, int n) {
    plist::Value e;
    e.set("BSDName", v.bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, v.bsd);
    d.set(disks::kDAMediaWhole, false);
    d.set(disks::kDAMediaSize, int64_t(1) << 33);
    d.set(disks::kDAVolumeKind, v.kind);
    d.set(disks::kDAVolumeType, v.format);
    d.set(disks::kDAVolumeName, v.name);
    d.set(disks::kDAVolumeUUID, fmt::format("0A0A0A0A-0000-0000-0000-{:012}", n));
    d.set(disks::kDAVolumeMountable, true);
    d.set(disks::kDAVolumeNetwork, false);
    d.set(disks::kDADeviceInternal, true);
    d.set(disks::kDADeviceProtocol, "SATA");
    d.set(disks::kDAVolumePath, v.directory);
    e.set("Description", d);
    plist::Value facts;
    facts.set("Browsable", true);
    facts.set("FormatDescription", v.format);
    facts.set("TotalBytes", int64_t(8000000000));
    facts.set("FreeBytes", int64_t(3000000000));
    plist::Value vol;
    vol.set("Directory", v.directory);
    vol.set("Facts", facts);
    e.set("Volume", vol);
    plist::Value m = plist::Dict{};
    if (v.role) {
        m.set(disks::kIORole, plist::Array{v.role});
        m.set(disks::kIOVolGroupUUID, kGroup);
    }
    e.set("Media", m);
    return e;
}

// A read-only folder of its own (a read-only tmpfs), as root.
struct ReadOnlyFolder {
    explicit ReadOnlyFolder(const fs::path& p) : path(p) {
        fs::create_directories(p);
        mounted = ::mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    bool mounted = false;
};

class VolumeChoices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root (a read-only mount)";
        auto dir = [&](const std::string& name) {
            fs::path p = world.volumesRoot() / name;
            fs::create_directories(p);
            return p.string();
        };
        locked = std::make_unique<ReadOnlyFolder>(world.volumesRoot() / "Locked");
        ASSERT_TRUE(locked->mounted);
        imagePath = (world.volumesRoot().parent_path() / "Attached.sparseimage").string();
        std::ofstream(imagePath).close();
        plist::Array e;
        e.push_back(whole("disk2"));
        const Vol vols[] = {
            {"disk2s1", "Native", "ext4", "ext4 (Journaled)", dir("Native")},
            {"disk2s2", "Second", "xfs", "XFS (Journaled)", dir("Second")},
            {"disk2s3", "Locked", "ext4", "ext4 (Journaled)", locked->path.string()},
            {"disk2s4", "Stick", "msdos", "MS-DOS (FAT32)", dir("Stick")},
            {"disk2s5", "Root", "ext4", "ext4 (Journaled)", "/"},
        };
        int n = 1;
        for (const auto& v : vols) e.push_back(volume(v, n++));
        e.push_back(whole("disk3"));
        e.push_back(volume({"disk3s1", "Macintosh HD", "apfs", "APFS", dir("Macintosh HD"), "System"}, n++));
        e.push_back(
            volume({"disk3s5", "Macintosh HD - Data", "apfs", "APFS", dir("Macintosh HD - Data"), "Data"}, n++));
        e.push_back(whole("disk5", imagePath));
        e.push_back(volume({"disk5s1", "Attached", "ext4", "ext4 (Journaled)", dir("Attached")}, n++));
        // The backend the world puts back when it goes: made now, if no test made it before.
        disks::backend();
        world.useFixture(std::move(e));
        fresh = std::make_unique<FreshApplication>();
        app = std::make_unique<Launched>();
        ASSERT_TRUE(app->launched);
        ASSERT_TRUE(runUntil([&] { return app->controller.document() && !app->view.sources.empty(); }, 10s));
        doc = app->controller.document();
        app->controller.launchApplication = [this](const std::string& name) {
            launched.push_back(name);
            return true;
        };
    }
    void TearDown() override {
        if (app) app->controller.applicationWillTerminate();
        app.reset();
        fresh.reset();
    }

    std::vector<std::string> titles(const std::vector<PopupItem>& items) {
        std::vector<std::string> t;
        for (const auto& i : items) t.push_back(i.title.substr(0, i.title.find(" [")));
        return t;
    }
    int indexOf(const std::vector<PopupItem>& items, const std::string& name) {
        auto t = titles(items);
        auto it = std::find(t.begin(), t.end(), name);
        return it == t.end() ? -1 : int(it - t.begin());
    }
    MLDiskVolume::Ptr vol(const std::string& bsd) { return MLDiskVolume::initWithBsdName(bsd); }
    std::string sourceName() { return doc->sourceVolume() ? doc->sourceVolume()->name() : "none"; }
    std::string targetName() { return doc->targetVolume() ? doc->targetVolume()->name() : "none"; }

    mltest::RegistryWorld world{"mlui-choices", "platform.log", false};
    std::unique_ptr<ReadOnlyFolder> locked;
    std::string imagePath;
    std::unique_ptr<FreshApplication> fresh;
    std::unique_ptr<Launched> app;
    std::shared_ptr<MLSessionSettings> doc;
    std::vector<std::string> launched;
};

TEST_F(VolumeChoices, CandidatesOfEachMenu) {
    const struct {
        const char* bsd;
        bool source, target;
    } cases[] = {
        {"disk2s1", true, true},    // a native writable volume
        {"disk2s2", true, true},    // xfs is native too
        {"disk2s3", true, false},   // read-only: no target
        {"disk2s4", false, false},  // foreign file system
        {"disk2s5", true, false},   // the boot volume is never a target
        {"disk3s1", true, true},    // a System volume with its Data volume
        {"disk3s5", false, false},  // a Data volume is neither
        {"disk5s1", true, true},    // an attached image's volume
    };
    for (const auto& c : cases) {
        auto v = vol(c.bsd);
        ASSERT_TRUE(v) << c.bsd;
        EXPECT_EQ(MainController::_candidateSourceVolume(*v), c.source) << c.bsd;
        EXPECT_EQ(MainController::_candidateTargetVolume(*v), c.target) << c.bsd;
    }
    auto image = MLDiskImageFile::initWithImagePath(FileURL("/images/Some.sparseimage"));
    EXPECT_FALSE(MainController::_candidateSourceVolume(*image));
    EXPECT_TRUE(MainController::_candidateTargetVolume(*image));

    // The menus hold the candidates in disk order, then "Disk Image...".
    auto& v = app->view;
    EXPECT_EQ(titles(v.sources), (std::vector<std::string>{"Native", "Second", "Locked", "Root", "Macintosh HD",
                                                           "Attached", "Disk Image..."}));
    EXPECT_EQ(titles(v.targets),
              (std::vector<std::string>{"Native", "Second", "Macintosh HD", "Attached", "Disk Image..."}));
    const auto& native = v.sources[0];
    EXPECT_TRUE(native.title.starts_with("Native [") && native.title.ends_with(" GB]")) << native.title;
    EXPECT_TRUE(native.toolTip.starts_with("Native (SATA)\n") &&
                native.toolTip.find(" GB volume\n") != std::string::npos &&
                native.toolTip.ends_with(" available\nFormatted as ext4 (Journaled)"))
        << native.toolTip;
    EXPECT_NE(v.sources[2].toolTip.find("\nVolume is Read Only"), std::string::npos);
    EXPECT_EQ(v.sources.back().icon, "media-optical");
}

TEST_F(VolumeChoices, AChoiceOnOneSideLetsGoOfTheOther) {
    auto& c = app->controller;
    auto& v = app->view;
    c.selectSource(indexOf(v.sources, "Native"));
    c.selectTarget(indexOf(v.targets, "Second"));
    EXPECT_EQ(sourceName(), "Native");
    EXPECT_EQ(targetName(), "Second");
    EXPECT_EQ(v.sourceToolTip.substr(0, 0), "");

    // The source chosen as target: the source goes.
    c.selectTarget(indexOf(v.targets, "Native"));
    EXPECT_EQ(targetName(), "Native");
    EXPECT_EQ(sourceName(), "none");
    EXPECT_EQ(v.sourceSelected, -1);
    // And the reverse.
    c.selectSource(indexOf(v.sources, "Native"));
    EXPECT_EQ(sourceName(), "Native");
    EXPECT_EQ(targetName(), "none");
    EXPECT_EQ(v.targetSelected, -1);

    // An image file as target, the attached volume of that same image as source.
    c.selectTarget(indexOf(v.targets, "Second"));
    c.selectSource(indexOf(v.sources, "Attached"));
    v.onPanel = [&](const FilePanelRequest& r) {
        ASSERT_TRUE(r.accessory);
        r.accessory->setASRimageType(1);
    };
    v.panelAnswers.push_back(FilePanelResult{fs::path(imagePath).parent_path().string(), "Attached"});
    c.selectTarget(indexOf(v.targets, "Disk Image..."));
    ASSERT_TRUE(doc->targetVolume());
    EXPECT_EQ(doc->targetVolume()->path()->fileSystemPath(), imagePath);
    EXPECT_EQ(sourceName(), "none");
    // The image stands before "Disk Image..." and is selected.
    EXPECT_EQ(v.targetSelected, int(v.targets.size()) - 2);
    EXPECT_EQ(v.targets[v.targetSelected].title, "Attached");
    EXPECT_EQ(v.targets.back().title, "Disk Image...");
}

TEST_F(VolumeChoices, ImageFilesFromThePanels) {
    auto& c = app->controller;
    auto& v = app->view;
    const fs::path images = world.volumesRoot().parent_path() / "Images";
    fs::create_directories(images);
    std::ofstream(images / "Source.dmg").close();

    // Cancelled: nothing changes.
    c.selectSource(indexOf(v.sources, "Native"));
    c.selectSource(indexOf(v.sources, "Disk Image..."));
    ASSERT_EQ(v.panels.size(), 1u);
    EXPECT_FALSE(v.panels[0].save);
    EXPECT_EQ(v.panels[0].fileTypes, (std::vector<std::string>{"dmg"}));
    EXPECT_EQ(v.panels[0].directory, MLAppSettings::pathToUserDocumentsDirectory());
    EXPECT_EQ(sourceName(), "Native");
    EXPECT_EQ(v.sources[v.sourceSelected].title.substr(0, 6), "Native");

    // An image as source: inserted before the last item, selected, and not
    // offered as a choice (an image file is no source candidate).
    v.panelAnswers.push_back(FilePanelResult{images.string(), "Source.dmg"});
    c.selectSource(indexOf(v.sources, "Disk Image..."));
    ASSERT_TRUE(doc->sourceVolume());
    EXPECT_TRUE(dynamic_cast<MLDiskImageFile*>(doc->sourceVolume().get()));
    EXPECT_EQ(v.sources[v.sourceSelected].title, "Source");
    EXPECT_EQ(v.sourceSelected, int(v.sources.size()) - 2);
    EXPECT_FALSE(v.sources[v.sourceSelected].enabled);
    EXPECT_TRUE(runUntil([&] { return v.sourceToolTip == "Unmounted disk image"; }, 5s)) << v.sourceToolTip;
    // The next panel starts at that image.
    c.selectSource(indexOf(v.sources, "Disk Image..."));
    EXPECT_EQ(v.panels.back().directory, images.string());
    EXPECT_EQ(v.panels.back().fileName, "Source.dmg");

    // New target images: a sparse bundle is a folder, a sparse image a file.
    // Two image files cannot stay: the source goes.
    v.panelAnswers.push_back(FilePanelResult{images.string(), "Copy.dmg"});
    c.selectTarget(indexOf(v.targets, "Disk Image..."));
    EXPECT_TRUE(fs::is_directory(images / "Copy.sparsebundle"));
    EXPECT_EQ(targetName(), "Copy");
    EXPECT_EQ(sourceName(), "none");
    EXPECT_EQ(v.panels.back().fileTypes, (std::vector<std::string>{"dmg", "sparseimage", "sparsebundle"}));

    v.onPanel = [](const FilePanelRequest& r) { r.accessory->setASRimageType(1); };
    v.panelAnswers.push_back(FilePanelResult{images.string(), "Other"});
    c.selectTarget(indexOf(v.targets, "Disk Image..."));
    EXPECT_TRUE(fs::is_regular_file(images / "Other.sparseimage"));
    EXPECT_EQ(doc->targetVolume()->path()->fileSystemPath(), (images / "Other.sparseimage").string());
    EXPECT_TRUE(fresh->presenter.shown().empty());

    // In a read-only folder: the sheet says so, and the image is still chosen.
    v.panelAnswers.push_back(FilePanelResult{locked->path.string(), "Nowhere"});
    fresh->presenter.script({1000});
    c.selectTarget(indexOf(v.targets, "Disk Image..."));
    ASSERT_EQ(fresh->presenter.messages(), (std::vector<std::string>{"Unable to save image"}));
    EXPECT_EQ(fresh->presenter.shown()[0].request.buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(fresh->presenter.shown()[0].request.informativeText,
              "The folder you selected is read only. Either allow write access for your user with the Finder’s “Get "
              "Info” panel or select another location.");
    EXPECT_EQ(doc->targetVolume()->path()->fileSystemPath(), (locked->path / "Nowhere.sparseimage").string());
    EXPECT_FALSE(fs::exists(locked->path / "Nowhere.sparseimage"));
}

TEST_F(VolumeChoices, AForeignFileSystemIsRefused) {
    auto& c = app->controller;
    auto& v = app->view;
    c.selectSource(indexOf(v.sources, "Native"));
    c.selectTarget(indexOf(v.targets, "Second"));
    // The menus never offer one; should one stand there, choosing it is refused.
    for (bool target : {false, true}) {
        auto& popup = target ? c.targetPopup() : c.sourcePopup();
        popup.insertVolume(vol("disk2s4"), 0);
        popup.update();
        ASSERT_EQ(titles(target ? v.targets : v.sources)[0], "Stick");
        EXPECT_TRUE((target ? v.targets : v.sources)[0].dimmed);
    }
    fresh->presenter.script({1000});
    c.selectSource(0);
    fresh->presenter.script({1001});
    c.selectTarget(0);
    EXPECT_EQ(sourceName(), "Native");
    EXPECT_EQ(targetName(), "Second");
    EXPECT_EQ(v.sources[v.sourceSelected].title.substr(0, 6), "Native");
    EXPECT_EQ(v.targets[v.targetSelected].title.substr(0, 6), "Second");
    const auto& shown = fresh->presenter.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].request.messageText, "Volume does not contain a Macintosh file system.");
    EXPECT_EQ(shown[0].request.informativeText,
              "Stick contains a MS-DOS (FAT32) file system which is not the native file system for Apple Macintosh "
              "computers.  You can use Disk Utility to reformat Stick if you want to use it as a source volume for "
              "Mirrorlark");
    EXPECT_EQ(shown[0].request.buttons, (std::vector<std::string>{"Launch Disk Utility...", "Choose another volume"}));
    EXPECT_EQ(shown[1].request.messageText, "“Stick” cannot be used as a target volume.");
    EXPECT_EQ(shown[1].request.informativeText.substr(0, 38), "Stick contains a MS-DOS (FAT32) file s");
    // Only the default button launches the disk utility.
    EXPECT_EQ(launched, (std::vector<std::string>{"Disk Utility"}));
}

TEST_F(VolumeChoices, TheReadOnlyImageTypeNeedsAVolumeSourceOffAPFS) {
    auto& accessory = app->controller.imageSavePanelAccessoryView();
    const struct {
        const char* bsd;
        bool readOnlyOffered;
    } cases[] = {{"disk2s1", true}, {"disk2s3", true}, {"disk3s1", false}};
    for (const auto& c : cases) {
        doc->setSourceVolume(vol(c.bsd));
        EXPECT_EQ(accessory.validateMenuItem(0), c.readOnlyOffered) << c.bsd;
        EXPECT_TRUE(accessory.validateMenuItem(2));
    }
}

TEST_F(VolumeChoices, TheTargetMenuOffersEverythingWithTheOptionKey) {
    auto& c = app->controller;
    auto& v = app->view;
    // A volume that is no target candidate, put there as a mount of the
    // boot volume would be.
    c.targetPopup().insertVolume(vol("disk2s5"), 0);
    c.volumeMenuWillOpen(true, false);
    EXPECT_FALSE(v.targets[0].enabled);
    EXPECT_FALSE(c.validateVolumeMenuItem(true, 0));
    c.volumeMenuWillOpen(true, true);
    EXPECT_TRUE(v.targets[0].enabled);
    EXPECT_TRUE(c.targetPopup().optionKeyDown());
    // The Option key does nothing for the source menu.
    c.sourcePopup().insertVolume(MLDiskImageFile::initWithImagePath(FileURL("/images/X.dmg")), 0);
    c.volumeMenuWillOpen(false, true);
    EXPECT_FALSE(v.sources[0].enabled);
    EXPECT_TRUE(c.validateVolumeMenuItem(false, int(v.sources.size()) - 1));  // "Disk Image..."
}

TEST_F(VolumeChoices, CopyScriptMenuFollowsTheScriptFolder) {
    auto& c = app->controller;
    auto& v = app->view;
    const fs::path user = MLAppSettings::sharedSettings().pathToCopyScripts();
    auto script = [&](const std::string& name, const char* cls) {
        plist::Value s;
        s.set("Class", cls);
        ASSERT_TRUE(plist::writeFile(user / (name + ".dset"), s).has_value());
    };
    auto menu = [&] {
        std::vector<std::string> t;
        for (const auto& i : v.scripts) t.push_back(i.kind == PopupItem::Kind::Separator ? "---" : i.title);
        return t;
    };
    // Only the standard scripts yet; without a source and target the menu is off.
    EXPECT_EQ(menu(), (std::vector<std::string>{"Standard Scripts", "Backup - all files", "---", "New Copy Script",
                                                "Edit Selected Copy Script"}));
    EXPECT_FALSE(v.copyScriptMenuOn);
    c.selectSource(indexOf(v.sources, "Native"));
    c.selectTarget(indexOf(v.targets, "Second"));
    ASSERT_TRUE(runUntil([&] { return v.copyScriptMenuOn; }, 5s));

    script("Mine", "Composite");
    script("Part", "Include");
    c.windowDidBecomeKey();
    EXPECT_EQ(menu(), (std::vector<std::string>{"Custom Scripts", "Mine", "Standard Scripts", "Backup - all files",
                                                "---", "New Copy Script", "Edit Selected Copy Script"}));
    EXPECT_FALSE(v.scripts[0].enabled);
    EXPECT_EQ(v.scripts[v.scriptSelected].title, "Backup - all files");
    c.selectDirectiveSet(1);
    EXPECT_EQ(doc->copyScript(), (user / "Mine.dset").string());
    // A header chosen changes nothing.
    c.selectDirectiveSet(0);
    EXPECT_EQ(doc->copyScript(), (user / "Mine.dset").string());

    // One replaced by another: as many scripts, so the menu stays as it was.
    fs::remove(user / "Mine.dset");
    script("Yours", "Composite");
    c.windowDidBecomeKey();
    EXPECT_EQ(menu()[1], "Mine");
    // One more: the menu is made anew; the chosen script is gone, so the default is chosen and stored.
    script("Third", "Composite");
    c.windowDidBecomeKey();
    EXPECT_EQ(menu(),
              (std::vector<std::string>{"Custom Scripts", "Third", "Yours", "Standard Scripts", "Backup - all files",
                                        "---", "New Copy Script", "Edit Selected Copy Script"}));
    EXPECT_EQ(doc->copyScript(), MLAppSettings::sharedSettings().defaultCopyScript());
    EXPECT_EQ(v.scripts[v.scriptSelected].title, "Backup - all files");
    // A relative path names a standard script, made whole when the menu is made anew.
    doc->setCopyScript("Backup - all files.dset");
    script("Fourth", "Composite");
    c.windowDidBecomeKey();
    EXPECT_EQ(
        doc->copyScript(),
        (fs::path(MLAppSettings::sharedSettings().pathToBundledCopyScripts()) / "Backup - all files.dset").string());
    EXPECT_EQ(v.scripts[v.scriptSelected].title, "Backup - all files");
}

TEST_F(VolumeChoices, OpeningSettingsFiles) {
    auto& c = app->controller;
    const fs::path saved = MLAppSettings::sharedSettings().pathToSavedSettings();
    EXPECT_FALSE(c.openFile((saved / "Missing.mlsp").string()));
    EXPECT_FALSE(c.openFile(""));

    // An older settings file becomes a package beside it and opens.
    plist::Value old = plist::Value(MLSessionSettings::defaultValues());
    old.set("MLcopyMode", 1);
    const fs::path legacy = saved / "Weekly.mlss";
    ASSERT_TRUE(plist::writeFile(legacy, old).has_value());
    EXPECT_TRUE(c.openFile(legacy.string()));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(saved / "Weekly.mlsp" / MLSessionSettings::kSessionSettingsFileName));
    ASSERT_TRUE(runUntil([&] { return c.document() && c.document()->fileName(); }, 5s));
    EXPECT_EQ(fs::path(*c.document()->fileName()).filename(), "Weekly.mlsp");
    EXPECT_EQ(c.document()->sessionSettings()["MLcopyMode"].intOr(0), 1);

    // A file that is no settings: the conversion fails and the file stays.
    const fs::path junk = saved / "Junk.mlss";
    std::ofstream(junk) << "not a property list";
    EXPECT_FALSE(c.openFile(junk.string()));
    EXPECT_TRUE(fs::exists(junk));

    // Load Settings: a sheet in "Saved Settings" for both kinds of file.
    app->view.panelAnswers.push_back(FilePanelResult{saved.string(), "Weekly.mlsp"});
    c.loadSettings();
    ASSERT_EQ(app->view.panels.size(), 1u);
    EXPECT_TRUE(app->view.panels[0].asSheet);
    EXPECT_EQ(app->view.panels[0].directory, saved.string());
    EXPECT_EQ(app->view.panels[0].fileTypes, (std::vector<std::string>{"mlsp", "mlss"}));
}

}  // namespace
