// Run-time placeholders: the tokenizer, and resolution against real loop
// volumes known to the volume registry, as they are when each command is sent.
#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/runs/ExecutionContext.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;

namespace {
// Flattens the tokens to plain pairs, which can be compared with a whole expected list at once.
std::vector<std::pair<TokenType, std::string>> tokens(const std::string& text) {
    std::vector<std::pair<TokenType, std::string>> out;
    for (const auto& t : Command(text).tokenize()) out.emplace_back(t.type, t.value);
    return out;
}
constexpr auto S = TokenType::symbol;
constexpr auto L = TokenType::literal;
// Expected values are quoted with the library's own function, so most cases check only that
// quoting is applied. Literal cases such as 'xfs' pin its form, and the test with shellWords
// checks what a shell makes of it.
std::string q(const std::string& s) { return MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(s); }
}  // namespace

TEST(ExecutionContextTokens, SplitsLiteralsAndPlaceholders) {
    using Tokens = std::vector<std::pair<TokenType, std::string>>;
    // A backslash directly followed by a parenthesis opens a placeholder, and nested parentheses
    // are counted to find its end: \(a(b)c) gives the single symbol a(b)c. An empty placeholder
    // gives no token but still splits the text around it, so a\()b becomes the two literals a and
    // b. A blank between backslash and parenthesis leaves plain text.
    const std::vector<std::pair<std::string, Tokens>> cases{
        {"diskutil list", {{L, "diskutil list"}}},
        {"ls \\(target.mountPath)/x", {{L, "ls "}, {S, "target.mountPath"}, {L, "/x"}}},
        {"\\(a(b)c)", {{S, "a(b)c"}}},
        {"\\(source.bsdName)\\(target.bsdName)", {{S, "source.bsdName"}, {S, "target.bsdName"}}},
        {"a\\()b", {{L, "a"}, {L, "b"}}},
        {"", {}},
        {"echo (not) \\ (one)", {{L, "echo (not) \\ (one)"}}},
        // Unbalanced: the raw rest, which names no resolver.
        {"ls \\(target.bsdName", {{L, "ls "}, {S, "\\(target.bsdName"}}},
        {"ls \\(", {{L, "ls "}, {S, "\\("}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(tokens(text), expected) << text;
    // Both labels are padded to the same width, and the value keeps its trailing blank inside the
    // quotes. description() returns the bare value.
    EXPECT_EQ((Token{S, "x"}).debugDescription(), "Symbol : \u201cx\u201d");
    EXPECT_EQ((Token{L, "ls "}).debugDescription(), "Literal: \u201cls \u201d");
    EXPECT_EQ((Token{L, "ls "}).description(), "ls ");
}

namespace {
// The private home is declared first, so it exists before the shell and the mount folder and is
// destroyed after them.
struct ContextFixture : ::testing::Test {
    PrivateHome home;
    FakeMainController shell;
    mltest::TempDir at{"mlsession-context"};
    ContextFixture() {
        // The registry keeps its map in the application's own domain.
        auto f = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
        fs::create_directories(f.parent_path());
        EXPECT_TRUE(
            platform::plist::writeFile(f.string(), platform::plist::Value(platform::plist::Dict{})).has_value());
        // The shared objects may still hold state from an earlier home. They are dropped before
        // the registry is installed, so that what follows reads the empty domain just written.
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
        MLDiskManager::resetSharedInstanceForTesting();
        DiskManagerVolumeRegistry::install();
    }
    // The order matters: the temporary folder's path is asked for before the settings object is
    // reset, and the registry is taken out before the disk manager it answers from is dropped.
    ~ContextFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
        fs::remove_all(MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory());
        VolumeRegistry::setShared(nullptr);
        MLDiskManager::resetSharedInstanceForTesting();
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }
    // The loop volume mounted at the new folder `mount`, known to the registry.
    MLDiskVolume::Ptr mountedAndRegistered(mltest::LoopVolume& disk, const fs::path& mount) {
        fs::create_directories(mount);
        disk.mount(false, mount);
        return registered(mount);
    }
    // Returns null when no volume is found at the folder, which the tests catch with ASSERT_TRUE.
    // A failed registration is recorded, but the volume is still returned.
    MLDiskVolume::Ptr registered(const fs::path& mount) {
        auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(mount.string()));
        if (v) EXPECT_TRUE(VolumeRegistry::shared().GUIDForVolume(*v, true));
        return v;
    }
    // Either disk may be null; the tests use that to build settings with a missing reference.
    MLSessionSettings::Ptr doc(MLSessionSettings::Disk source, MLSessionSettings::Disk target) {
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        d->setSourceVolume(source);
        d->setTargetVolume(target);
        return d;
    }
};
}  // namespace

TEST_F(ContextFixture, ResolvesAgainstTheVolumesAsTheyAreNow) {
    // Attaching loop devices and mounting them need root.
    ML_REQUIRE_ROOT();
    // The two volumes differ in file system and label, so a value taken from the wrong side shows
    // up as a mismatch.
    mltest::LoopVolume src("ext4", 32, "CtxSrc");
    mltest::LoopVolume dst("xfs", 300, "CtxDst");
    // The quote, blank and dollar sign in the folder names make an unquoted path fail the
    // comparisons.
    fs::path srcMount = at / "Source 'disk'";
    fs::path dstMount = at / "Target $disk";
    auto source = mountedAndRegistered(src, srcMount);
    auto target = mountedAndRegistered(dst, dstMount);
    ASSERT_TRUE(source && target);
    // This one context is kept to the end of the test while the volumes are unmounted and moved
    // beneath it.
    auto context = ExecutionContext::initWithSettings(doc(source, target));
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->description().starts_with("Execution context - source: ")) << context->description();
    // Pins the number of resolvers and both ends of their ordered list, so adding or moving one
    // means updating these lines.
    EXPECT_EQ(context->symbolResolvers().size(), 34u);
    EXPECT_EQ(context->symbolResolvers().front().first, "source.name");
    EXPECT_EQ(context->symbolResolvers().back().first, "target.update_dyld_shared_cache");

    auto resolve = [&](const std::string& text) { return context->resolveSymbolsWithCommand(text); };
    // Text around a placeholder is kept as it is, directly against the closing quote: for a mount
    // at /m/Target $disk the third case gives ls '/m/Target $disk'/x, which a shell reads as one
    // path. These volumes belong to no volume group, so the dataVolume and systemVolume names used
    // here answer with the volume's own values.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"echo unchanged", "echo unchanged"},
        {"", ""},
        {"ls \\(target.mountPath)/x", "ls " + q(dstMount.string()) + "/x"},
        {"cp \\(source.mountPath) \\(target.dataVolume.mountPath)",
         "cp " + q(srcMount.string()) + " " + q(dstMount.string())},
        // Every value is one single-quoted word, whatever it is.
        {"\\(source.bsdName) \\(target.bsdName)", q(src.bsdName()) + " " + q(dst.bsdName())},
        {"\\(target.wholeDevice)", q(dst.bsdName())},
        {"\\(target.dataVolume.bsdName)", q(dst.bsdName())},
        {"\\(source.volumeUUID)", q(*source->volumeUUIDString())},
        {"\\(target.volumeFileSystemKind)", "'xfs'"},
        {"\\(source.name)/\\(target.name)", "'CtxSrc'/'CtxDst'"},
        {"\\(target.isAPFSVolumeGroup)", "'false'"},
        // No role volume: the empty word.
        {"asr \\(target.prebootVolume.bsdName) \\(source.recoveryVolume.bsdName)", "asr '' ''"},
        {"\\(source.systemVolume.volumeUsedCapacity)", q(std::to_string(*source->volumeUsedCapacity()))},
        {"\\(target.imagePath)", q(dst.image().string())},  // a loop volume's backing file
        {"\\(target.update_dyld_shared_cache)", q(dstMount.string() + "/usr/bin/update_dyld_shared_cache_root_mode")},
    };
    for (const auto& [text, expected] : cases) {
        auto r = resolve(text);
        ASSERT_TRUE(r) << text << ": " << r.error().localizedDescription;
        EXPECT_EQ(*r, expected) << text;
    }
    // Two kinds of failure. A name without a resolver is invalid, and the names differ by side:
    // source.volumeUsedCapacity and target.imagePath exist, their counterparts do not. A known
    // name whose value is nil gets the other message. An unbalanced placeholder falls in the first
    // kind, because its raw text matches no name. The trailing blank in the first message is part
    // of the comparison.
    const std::vector<std::pair<std::string, std::string>> failures{
        {"x \\(target.nosuch)", "Error identifying Resolver - Invalid symbol target.nosuch "},
        {"x \\(target.volumeUsedCapacity)", "Error identifying Resolver - Invalid symbol target.volumeUsedCapacity "},
        {"x \\(source.imagePath)", "Error identifying Resolver - Invalid symbol source.imagePath "},
        {"x \\(target.bsdName", "Error identifying Resolver - Invalid symbol \\(target.bsdName "},
        {"x \\(source.dataVolume.volumeUsedCapacity)",
         "Could not resolve symbol source.dataVolume.volumeUsedCapacity - value is nil"},
    };
    for (const auto& [text, message] : failures) {
        auto r = resolve(text);
        ASSERT_FALSE(r) << text;
        // Both kinds share domain and code, so only the text tells them apart.
        EXPECT_EQ(r.error().domain, "ExecutionContext");
        EXPECT_EQ(r.error().code, 1);
        EXPECT_EQ(r.error().localizedDescription, message);
    }
    std::string debug = context->debugDescription();
    EXPECT_TRUE(
        debug.starts_with("- source reference: " + context->sourceRef().description() + "\n- target reference: "));
    // The listing shows values without quotes, and a nil value as an empty one rather than an
    // error. The line breaks around the search text make it match a whole line.
    EXPECT_NE(debug.find("\n> target.bsdName => " + dst.bsdName() + "\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("\n> source.dataVolume.volumeUsedCapacity => \n"), std::string::npos) << debug;

    // The target moves: the next command sees where it is now.
    dst.unmount();
    // Only the mount path is lost. The volume is still attached, so the reference itself still
    // resolves.
    auto gone = resolve("ls \\(target.mountPath)");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().localizedDescription, "Could not resolve symbol target.mountPath - value is nil");
    // A command that does not ask for the lost path still works. The fallback "?" turns a failed
    // resolution into a readable mismatch instead of an access to a missing value.
    EXPECT_EQ(resolve("echo \\(target.prebootVolume.bsdName) \\(source.bsdName)").value_or("?"),
              "echo '' " + q(src.bsdName()));
    fs::path moved = at / "Moved";
    fs::create_directories(moved);
    dst.mount(false, moved);
    // The same context finds the new folder without being rebuilt, so a path must not be cached in
    // it.
    EXPECT_EQ(resolve("ls \\(target.mountPath)").value_or("?"), "ls " + q(moved.string()));

    // Without its source no command resolves, placeholders or not.
    src.unmount();
    // Unmounting alone left the target resolvable above, so the source's loop device is detached
    // too, which makes the volume itself impossible to find.
    src.detach();
    for (const char* text : {"echo plain", "ls \\(target.mountPath)"}) {
        auto r = resolve(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().localizedDescription,
                  "Error resolving source volume for " + context->sourceRef().description() + " ");
    }
    dst.unmount();
}

TEST_F(ContextFixture, NeedsBothReferencesAndNamesAnImageNotYetAttached) {
    ML_REQUIRE_ROOT();
    // No settings, no disks, and further down a source without a target: each gives no context
    // instead of one that fails later.
    EXPECT_FALSE(ExecutionContext::initWithSettings(nullptr));
    EXPECT_FALSE(ExecutionContext::initWithSettings(doc(nullptr, nullptr)));
    mltest::LoopVolume src("ext4", 32, "CtxImgSrc");
    fs::path srcMount = at / "Src";
    fs::create_directories(srcMount);
    src.mount(false, srcMount);
    auto source = registered(srcMount);
    ASSERT_TRUE(source);
    EXPECT_FALSE(ExecutionContext::initWithSettings(doc(source, nullptr)));
    // The image is only named here, never created or attached, and its name holds quotes that have
    // to be escaped.
    const std::string imageFile = (at / "New 'copy'.sparseimage").string();
    auto context =
        ExecutionContext::initWithSettings(doc(source, std::make_shared<MLDiskImageFile>(FileURL(imageFile))));
    ASSERT_TRUE(context);
    // The path can be answered from the image reference alone, which lets a command attach the
    // image before any volume exists. The mount path below needs a volume and is therefore nil.
    EXPECT_EQ(context->resolveSymbolsWithCommand("hdiutil attach \\(target.imagePath)").value_or("?"),
              "hdiutil attach " + q(imageFile));
    auto r = context->resolveSymbolsWithCommand("ls \\(target.mountPath)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().localizedDescription, "Could not resolve symbol target.mountPath - value is nil");
    src.unmount();
}

// A volume's label and mount folder are anyone's to choose: whatever they hold,
// each placeholder reaches bash as exactly one word with exactly its text, and
// nothing in them runs.
TEST_F(ContextFixture, HostileLabelsAndFoldersStayOneWordEach) {
    ML_REQUIRE_ROOT();
    // Must still be empty at the end: a touch from the label or folder names that ran here would
    // leave a file behind.
    const fs::path ran = at / "ran";
    fs::create_directories(ran);
    // Mixes quotes, both forms of command substitution, an option, a variable and text that looks
    // like placeholders. The last of these shows that inserted values are not scanned again: a
    // second pass would replace \(target.name) inside the label with the label itself.
    std::string label = "'$(touch pwned1)'\\(target.name) `touch pwned2` \\(target.mountPath) -rf \"$x\" it's";
    // As long as the disk layer reads a btrfs label.
    while (label.size() < 254) label += " long name";
    // The loop adds ten characters at a time and so ends between 254 and 263; this cuts the label
    // to exactly 254.
    label.resize(254);
    mltest::LoopVolume src("ext4", 32, "CtxHostileSrc");
    mltest::LoopVolume dst("btrfs", 128, label);
    fs::path srcMount = at / "-src '$(touch pwned3)' \\(source.name)";
    fs::path dstMount = at / "'";
    auto source = mountedAndRegistered(src, srcMount);
    auto target = mountedAndRegistered(dst, dstMount);
    ASSERT_TRUE(source && target);
    // Makes sure the whole label was read back, as the comparison of words below would otherwise
    // test a shortened one.
    ASSERT_EQ(target->volumeName().value_or(""), label);
    auto context = ExecutionContext::initWithSettings(doc(source, target));
    ASSERT_TRUE(context);
    // The order counts, since the words are compared by position. The empty value comes last on
    // purpose: it has to arrive as a seventh, empty word, and without its quotes the shell would
    // see only six.
    const std::vector<std::pair<std::string, std::string>> intended{
        {"target.name", label},
        {"source.mountPath", srcMount.string()},
        {"target.mountPath", dstMount.string()},
        {"target.dataVolume.mountPath", dstMount.string()},
        {"target.update_dyld_shared_cache", dstMount.string() + "/usr/bin/update_dyld_shared_cache_root_mode"},
        {"target.bsdName", dst.bsdName()},
        {"target.prebootVolume.bsdName", ""},
    };
    std::string command;
    std::vector<std::string> words;
    for (const auto& [name, value] : intended) {
        // The leading blank separates the placeholders, so each one should come back as a word of
        // its own.
        command += " \\(" + name + ")";
        words.push_back(value);
    }
    auto resolved = context->resolveSymbolsWithCommand(command);
    ASSERT_TRUE(resolved) << resolved.error().localizedDescription;
    // The shell does the splitting here, so this checks the quoting itself and not just its
    // agreement with q().
    EXPECT_EQ(shellWords(*resolved, ran), words) << *resolved;
    EXPECT_TRUE(fs::is_empty(ran)) << "a payload ran: " << *resolved;
    src.unmount();
    dst.unmount();
}
