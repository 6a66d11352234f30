/*
 * Checks the table of named text values that a session builds from its settings, its volumes or
 * disk images and the application's state, and the replacement of those names in strings. A test
 * sets up a session, takes its symbolTable and looks entries up with get. symbolTable(true) is
 * called once a setting has changed, since it builds the table anew. Application settings and
 * environment variables feed the table too, so the tests set or clear those they depend on.
 * Escaped forms of a value go through bash, which must read them back unchanged.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLSnapshot.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <regex>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// A name with blanks, both quotes, a dollar, backquotes and non-ASCII letters.
const std::string kAwkward = "Mac HD 'q' \"d\" $x `b` é";

struct SymbolFixture : ::testing::Test {
    FreshSettings home;
    FakeMainController shell;
    // The body runs before the members are destroyed, so work still queued on the main queue
    // finishes while shell and home exist. The document is detached first, which lets the drain
    // cover anything that detaching puts on the queue.
    ~SymbolFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
    }
    MLAppSettings& app() { return MLAppSettings::sharedSettings(); }
    // Builds a session from two disks, either of which may be null; a null disk leaves its name
    // unset as well. With current true the session is attached to the shared main window
    // controller, so a test that makes a second session detaches the first one before.
    MLSessionSettings::Ptr doc(MLSessionSettings::Disk source, MLSessionSettings::Disk target, bool current = true) {
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        if (current) d->addWindowController(&shell.mainWindowController());
        d->setSourceVolume(source);
        d->setTargetVolume(target);
        if (source) d->setSourceVolumeName(source->name());
        if (target) d->setTargetVolumeName(target->name());
        return d;
    }
    // What bash makes of a word: the variants must give the value back.
    static std::string shellWord(const std::string& word) {
        // The word goes into the script without quotes, so its own escaping has to hold it
        // together. Were it to split at a blank, printf would repeat %s for each piece and join
        // them: a b would come back as ab and fail the comparison.
        auto r = mltest::run({"/bin/bash", "-c", "printf %s " + word});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// Keeps a missing symbol apart from one whose value is empty: the first gives nullopt, the second
// an empty string. The tests rely on this, for example for MLCopyFromSnapshot.id, which is empty
// for a volume source and absent for an image source.
std::optional<std::string> get(const MLSessionSettings::SymbolTable& t, const std::string& k) {
    auto it = t.find(k);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

}  // namespace

TEST_F(SymbolFixture, EscapedVariantsOfAnAwkwardNameAndOnePassSubstitution) {
    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    d->setSourceVolumeName(kAwkward);
    // The target's name is itself made of two symbol names, so a second round of substitution over
    // inserted text would change it and show up below.
    d->setTargetVolumeName("(source) MLSourceVolume.Name");
    const auto& t = d->symbolTable();
    EXPECT_EQ(get(t, "MLSourceVolume.Name"), kAwkward);
    EXPECT_EQ(get(t, "(source)"), kAwkward);
    // Between double quotes the shell still acts on the double quote, the dollar and the
    // backquote, so these get a backslash, while single quotes and blanks stay as they are.
    EXPECT_EQ(get(t, "MLSourceVolume.\"Name"), "\"Mac HD 'q' \\\"d\\\" \\$x \\`b\\` é\"");
    // A single quote cannot be escaped inside single quotes: each one closes the quoted part, adds
    // a backslashed quote and opens a new part. Nothing else in the name needs a change.
    EXPECT_EQ(get(t, "MLSourceVolume.'Name"), "'Mac HD '\\''q'\\'' \"d\" $x `b` é'");
    // With no surrounding quotes, blanks need a backslash as well as both quotes, the dollar and
    // the backquote. The bytes of é pass through untouched.
    EXPECT_EQ(get(t, "MLSourceVolume.~Name"), "Mac\\ HD\\ \\'q\\'\\ \\\"d\\\"\\ \\$x\\ \\`b\\`\\ é");
    for (const char* marker : {"\"", "'", "~"})
        EXPECT_EQ(shellWord(*get(t, std::string("MLSourceVolume.") + marker + "Name")), kAwkward) << marker;
    // The variants are not escaped again.
    EXPECT_FALSE(get(t, "MLSourceVolume.\"~Name"));
    EXPECT_FALSE(get(t, "MLSourceVolume.~\"Name"));

    // Case-insensitive, longest name first, and an inserted value is never searched again.
    EXPECT_EQ(d->replaceSymbolsInString("(source) to (TARGET) via (Source); MLSourceVolume.~Name"),
              kAwkward + " to (source) MLSourceVolume.Name via " + kAwkward + "; " + *get(t, "MLSourceVolume.~Name"));
    // Text without a symbol comes back as it was.
    EXPECT_EQ(d->replaceSymbolsInString("no symbols here"), "no symbols here");
    // The last argument turns off case folding, so the upper-case spelling no longer matches
    // MLSourceVolume.Name and stays in the text.
    EXPECT_EQ(MLSessionSettings::replaceSymbols("MLSOURCEVOLUME.NAME", t, false), "MLSOURCEVOLUME.NAME");
}

TEST_F(SymbolFixture, FixedSymbolsCopyModesAndTheSessionFolder) {
    app().setSystemVersion(MLSystemVersion(12, 3, 0));
    shell.downloadURL_ = "https://updates.example.org/Mirrorlark.zip";
    // Both spellings are cleared so that a proxy set in the environment of the test run cannot
    // replace the blank expected for MLHTTPproxy.Host.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    d->setCopyScript("/scripts/My Script.dset");
    d->setASRimageFile("/out/Backup image.dmg");
    d->setASRimageFileFormat("UDZO -imagekey zlib-level=9");
    d->setShouldInvokeBeforeCopyScript(true);
    d->setBeforeCopyScript("/scripts/before.sh");
    // Taken as a copy, so the rebuilds further down cannot alter the values checked here.
    auto t = d->symbolTable();
    EXPECT_TRUE(std::regex_match(*get(t, "MLSessionGUID"),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    fs::path tempDir = *get(t, "MLSessionTempDir");
    EXPECT_EQ(tempDir, fs::path(app().pathToTemporaryFilesDirectory()) / *get(t, "MLSessionGUID"));
    struct stat st {};
    // Asserted rather than expected because the type and mode checks that follow would otherwise
    // read a zeroed st.
    ASSERT_EQ(::stat(tempDir.c_str(), &st), 0) << "made before the table is handed out";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: only the owner may enter the
    // session's folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(get(t, "_MLCopyScript.Path"), "/scripts/My Script.dset");
    EXPECT_EQ(get(t, "_MLCopyScript.~Path"), "/scripts/My\\ Script.dset");
    // The copy script's name loses its .dset extension, while the image and the before-copy script
    // keep theirs.
    EXPECT_EQ(get(t, "MLCopyScript.Name"), "My Script");
    EXPECT_EQ(get(t, "MLASRimage.Name"), "Backup image.dmg");
    EXPECT_EQ(get(t, "MLASRimage.HumanReadableFormat"), "read-only using high compression");
    EXPECT_EQ(get(t, "MLASRimage.Format"), "UDZO -imagekey zlib-level=9");
    EXPECT_EQ(get(t, "_MLBeforeCopyScript.Path"), "/scripts/before.sh");
    EXPECT_EQ(get(t, "MLBeforeCopyScript.'Name"), "'before.sh'");
    // Neither of these two files was set on the session, so their symbols are missing rather than
    // empty.
    EXPECT_FALSE(get(t, "_MLSiteCustomizationScript.Path"));
    EXPECT_FALSE(get(t, "_MLInstallerPackage.Path"));
    EXPECT_EQ(get(t, "MLShouldCopyACLs"), "copy");
    EXPECT_EQ(get(t, "MLCopyExtendedLogging"), "");
    EXPECT_EQ(get(t, "MLCopyErrorsToIgnore"), "1,13");
    EXPECT_EQ(get(t, "MLHTTPproxy.Host"), " ");
    EXPECT_EQ(get(t, "MLdownloadURL"), "https://updates.example.org/Mirrorlark.zip");
    EXPECT_EQ(get(t, "MLApp.pid"), std::to_string(::getpid()));
    EXPECT_EQ(get(t, "MLUser.uid"), std::to_string(::getuid()));
    EXPECT_EQ(get(t, "MLBootableFlag"), "nonbootable");
    EXPECT_EQ(get(t, "MLSkipVerify"), "-noverify");
    EXPECT_EQ(get(t, "MLIsBigSurOrLater"), "YES");
    EXPECT_EQ(get(t, "MLAppBundle.Path"), fs::path(ML_BUNDLE_DIR).string());
    // With no volume and no volume name set, the source symbols are left out.
    EXPECT_FALSE(get(t, "MLSourceVolume.Name"));
    EXPECT_FALSE(get(t, "MLSourceVolume.Path"));

    struct ModeCase {
        long mode;
        const char* engine;
        const char* type;
        const char* optional;
    };
    // Mode 0 is the one that erases, so its optional phrase is a single blank; the other three put
    // "using" before the copy type.
    const ModeCase modes[] = {{0, "all", "Erase, then Copy", " "},
                              {1, "different -x", "Smart Update", "using Smart Update"},
                              {2, "newer", "Copy Newer", "using Copy Newer"},
                              {3, "different", "Copy Different", "using Copy Different"}};
    std::string guid = *get(t, "MLSessionGUID");
    for (const auto& m : modes) {
        d->setCopyMode(m.mode);
        // The forced rebuild picks up the new copy mode and also draws a new session GUID, which
        // is compared with that of the first table.
        auto& tm = d->symbolTable(true);
        EXPECT_EQ(get(tm, "MLCopyMode"), m.engine);
        EXPECT_EQ(get(tm, "MLCopyType"), m.type);
        EXPECT_EQ(get(tm, "OptionalCopyModeIfNotErase"), m.optional);
        EXPECT_NE(get(tm, "MLSessionGUID"), guid);
    }
    // From here the opposite application state is set up: with this default off, the ignored error
    // list changes from 1,13 to a single blank.
    ASSERT_TRUE(app().defaults().setBool(false, "MLshouldIgnoreAVErrors"));
    app().setLaunchedWithCommandKeyDown(true);
    // 10.15.7 lies between Lion (10.7) and Big Sur (11), so one version test must turn to NO while
    // the other stays YES.
    app().setSystemVersion(MLSystemVersion(10, 15, 7));
    setenv("http_proxy", "http://proxy.example.org:3128", 1);
    auto& t2 = d->symbolTable(true);
    EXPECT_EQ(get(t2, "MLCopyErrorsToIgnore"), " ");
    EXPECT_EQ(get(t2, "MLCopyExtendedLogging"), "-l");
    EXPECT_EQ(get(t2, "MLIsBigSurOrLater"), "NO");
    EXPECT_EQ(get(t2, "MLIsLionOrLater"), "YES");
    EXPECT_EQ(get(t2, "MLHTTPproxy.Host"), "--proxy proxy.example.org:3128");
    unsetenv("http_proxy");

    // Values that commands hold between single quotes never carry one; a
    // format the settings file names that is not one of the four is left out.
    shell.downloadURL_ = "https://updates.example.org/It's new\n/Mirrorlark 2.tar.gz?a=1&b=%41";
    d->setASRimageFileFormat("UDZO; touch /x");
    auto& t3 = d->symbolTable(true);
    // The quote becomes %27, blanks %20 and the line feed %0A. The existing %41 is kept, not
    // turned into %2541, and the query characters ?, = and & stay as they are.
    EXPECT_EQ(get(t3, "MLdownloadURL"), "https://updates.example.org/It%27s%20new%0A/Mirrorlark%202.tar.gz?a=1&b=%41");
    EXPECT_EQ(get(t3, "MLASRimage.Format"), std::nullopt);
    EXPECT_EQ(get(t3, "MLASRimage.HumanReadableFormat"), std::nullopt);
    // A known format set after the rejected one brings the symbol back at the next rebuild.
    d->setASRimageFileFormat("UDZO -imagekey zlib-level=5");
    EXPECT_EQ(get(d->symbolTable(true), "MLASRimage.Format"), "UDZO -imagekey zlib-level=5");
    fs::remove_all(app().pathToTemporaryFilesDirectory());
}

TEST_F(SymbolFixture, VolumeToVolumeVolumeToImageAndImageToVolume) {
    ML_REQUIRE_ROOT();
    mltest::TempDir at("mlsession-sym");
    mltest::LoopVolume src("ext4", 32, "Src");
    mltest::LoopVolume dst("ext4", 32, "Dst");
    // The mount folder carries the awkward name, so path symbols of a real mounted volume go
    // through the same escaping as plain names.
    fs::path srcMount = at / kAwkward;
    fs::path dstMount = at / "Target Disk";
    fs::create_directories(srcMount);
    fs::create_directories(dstMount);
    src.mount(false, srcMount);
    dst.mount(false, dstMount);
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory(srcMount.string()));
    auto target = MLDiskVolume::initWithVolumePath(FileURL::directory(dstMount.string()));
    ASSERT_TRUE(source && target);

    {  // volume → volume
        auto d = doc(source, target);
        // Without a snapshot the id symbol is still present with an empty value, but the
        // description symbol is absent.
        d->setCopyFromSnapshot(nullptr);
        const auto& t = d->symbolTable();
        EXPECT_EQ(get(t, "MLSourceVolume.Name"), source->name());
        EXPECT_EQ(get(t, "(target)"), target->name());
        EXPECT_EQ(get(t, "MLSourceVolumeMount.Path"), source->mountPath());
        EXPECT_EQ(get(t, "MLSourceVolume.Path"), srcMount.string());
        EXPECT_EQ(get(t, "MLSourceVolumeAbsolute.Path"), srcMount.string());
        EXPECT_EQ(get(t, "MLSourceVolume.Device"), src.bsdName());
        EXPECT_EQ(get(t, "MLTargetVolume.Device"), dst.bsdName());
        EXPECT_EQ(get(t, "MLSourceVolume.FileSystem"), source->volumePersonality());
        EXPECT_EQ(get(t, "MLSourceVolume.isJournaled"), source->volumeIsJournaling() ? "YES" : "NO");
        EXPECT_EQ(get(t, "MLSourceVolume.isForeignFileSystem"), "NO");
        EXPECT_EQ(get(t, "MLTargetVolume.ACL"), target->volumeSupportsExtendedSecurity() ? "Enabled" : "Disabled");
        EXPECT_EQ(get(t, "MLSourceVolume.UUID"), source->volumeUUIDString());
        EXPECT_EQ(get(t, "MLTargetVolume.UUID"), target->volumeUUIDString());
        // For a volume target the source's total capacity gets the suffix b; for the image target
        // below the same number stands alone.
        EXPECT_EQ(get(t, "MLTargetVolume.ImageCapacity"), std::to_string(*source->volumeTotalCapacity()) + "b");
        EXPECT_EQ(get(t, "MLTargetVolume.QualifiedName"), "Target Disk");
        EXPECT_EQ(get(t, "MLCopyFromSnapshot.id"), "");
        EXPECT_FALSE(get(t, "MLCopyFromSnapshot.Description"));
        EXPECT_FALSE(get(t, "MLSourceVolume.Preboot.Device"));
        EXPECT_FALSE(get(t, "MLTargetVolume.Parent.LivingChildren"));
        // Every path and name symbol has three variants that the shell reads back as the value.
        size_t checked = 0;
        // Splits each name at its last dot. A name without a dot gives npos, and npos + 1 wraps to
        // 0, so the whole name is compared and skipped. Variants are skipped too, because their
        // last part begins with the marker, as in 'Path.
        for (const auto& [name, value] : t) {
            auto dot = name.rfind('.');
            std::string word = name.substr(dot + 1);
            if (word != "Path" && word != "Name") continue;
            std::string stem = name.substr(0, dot);
            for (const char* marker : {"\"", "'", "~"}) {
                auto v = get(t, stem + "." + marker + word);
                ASSERT_TRUE(v) << stem << marker << word;
                // A value with a line feed is checked only for having its variants, not for what
                // the shell makes of them.
                if (value.find('\n') == std::string::npos) EXPECT_EQ(shellWord(*v), value) << name << marker;
            }
            ++checked;
        }
        // Guards against a loop that passes because it matched no names.
        EXPECT_GE(checked, 10u);
        EXPECT_EQ(shellWord(*get(t, "MLSourceVolumeMount.'Path")), srcMount.string());
    }
    {  // volume → image (writable, then read-only)
        auto sparse = std::make_shared<MLDiskImageFile>(FileURL((at / "New Copy.sparseimage").string()));
        auto d = doc(source, sparse);
        auto t = d->symbolTable();
        EXPECT_EQ(get(t, "MLTargetVolume.Path"), (at / "New Copy.sparseimage").string());
        EXPECT_EQ(get(t, "MLTargetVolumeMount.Path"), sparse->mountPath());
        // The extension decides the wording: .sparseimage is called read-write here and .dmg
        // read-only further down, and in both cases it is cut from the name.
        EXPECT_EQ(get(t, "MLTargetVolume.QualifiedName"), "New Copy (read-write disk image)");
        EXPECT_EQ(get(t, "MLTargetVolume.ImageCapacity"), std::to_string(*source->volumeTotalCapacity()));
        // An image target offers its path and mount path, but no device or UUID, even though the
        // source volume beside it still has its device.
        EXPECT_FALSE(get(t, "MLTargetVolume.Device"));
        EXPECT_FALSE(get(t, "MLTargetVolume.UUID"));
        EXPECT_EQ(get(t, "MLSourceVolume.Device"), src.bsdName());
        EXPECT_EQ(get(t, "MLCopyType"), "Erase, then Copy");
        // Frees the main window controller for the session that doc attaches next.
        d->removeWindowController(&shell.mainWindowController());

        auto dmg = std::make_shared<MLDiskImageFile>(FileURL((at / "Archive.dmg").string()));
        auto d2 = doc(source, dmg);
        // Mode 1 gives "different -x" in the earlier mode table, but with a .dmg target the engine
        // word must be "all" and the optional phrase blank, so the stored mode does not get
        // through.
        d2->setCopyMode(1);
        ASSERT_EQ(app().runMode(), 2);
        auto t2 = d2->symbolTable(true);
        EXPECT_EQ(get(t2, "MLTargetVolume.QualifiedName"), "Archive (read-only disk image)");
        EXPECT_EQ(get(t2, "MLCopyMode"), "all");
        EXPECT_EQ(get(t2, "OptionalCopyModeIfNotErase"), " ");
        EXPECT_FALSE(get(t2, "MLCopyType"));
        d2->removeWindowController(&shell.mainWindowController());
    }
    {  // image → volume
        // The name contains $HOME, which bash would expand inside double quotes if the variant
        // left the dollar without a backslash.
        auto image = std::make_shared<MLDiskImageFile>(FileURL((at / "Saved $HOME.sparseimage").string()));
        auto d = doc(image, target);
        auto t = d->symbolTable();
        EXPECT_EQ(get(t, "MLSourceVolume.Path"), (at / "Saved $HOME.sparseimage").string());
        EXPECT_EQ(shellWord(*get(t, "MLSourceVolume.\"Path")), (at / "Saved $HOME.sparseimage").string());
        EXPECT_TRUE(get(t, "MLSourceVolumeMount.Path"));
        // Symbols taken from a source volume are absent when the source is an image, and so is the
        // target's image capacity, as the target is now a volume.
        for (const char* absent : {"MLCopyFromSnapshot.id", "MLSourceVolume.Device", "MLSourceVolume.FileSystem",
                                   "MLSourceVolume.isJournaled", "MLSourceVolume.ACL", "MLSourceVolume.UUID",
                                   "MLTargetVolume.ImageCapacity"})
            EXPECT_FALSE(get(t, absent)) << absent;
        EXPECT_EQ(get(t, "MLTargetVolume.Device"), dst.bsdName());
        EXPECT_EQ(app().runMode(), 3);
    }
    fs::remove_all(app().pathToTemporaryFilesDirectory());
}

// The image format words reach a root command as separate words, unquoted:
// only the known formats are given, other stored words leave both symbols out.
TEST_F(SymbolFixture, OnlyKnownImageFormatsBecomeSymbols) {
    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    // The stored words must come out exactly as they went in, options included.
    for (const char* words : {"UDRO", "UDZO", "UDZO -imagekey zlib-level=5", "UDZO -imagekey zlib-level=9"}) {
        d->setASRimageFileFormat(words);
        EXPECT_EQ(get(d->symbolTable(true), "MLASRimage.Format"), words);
    }
    // Matching is exact: the lower-case udro fails although UDRO passes, and neither a known word
    // with text added nor an empty string is accepted.
    for (const char* words : {"UDRO'; touch /tmp/x; '", "UDRW", "udro", ""}) {
        d->setASRimageFileFormat(words);
        const auto& t = d->symbolTable(true);
        EXPECT_FALSE(get(t, "MLASRimage.Format")) << words;
        EXPECT_FALSE(get(t, "MLASRimage.HumanReadableFormat")) << words;
    }
}
