// A lint of the copy plans the bundle carries: every plan loads and prepares
// for sessions of its kind, every value that reaches its commands is a quoted
// variant or a value the application makes itself, every command stays within
// the agent's command length with long names, and every text key, row class
// and parse method it names exists.
#include "app/session/CommandProcessor.h"
#include "app/session/MLAppSettings.h"
#include "app/session/MLLocalizedStrings.h"
#include "app/session/MLSessionSettings.h"
#include "app/session/MLTranscriptPreparation.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "SessionTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace mlsessiontest;

namespace {

// Symbols whose values the application makes itself from a fixed set of words
// or digits, and that commands may use as they are.
const std::set<std::string> kSafeSymbols{
    "MLCopyMode",        "MLCopyExtendedLogging", "MLShouldCopyACLs", "MLCopyErrorsToIgnore",
    "MLUser.uid",        "MLUser.gid",            "MLApp.pid",        "MLSessionTempDir",
    "MLSessionGUID",     "MLBootableFlag",        "MLSkipVerify",     "MLTargetVolume.ImageCapacity",
    "MLASRimage.Format",  // only one of the four known formats enters the table
};
// Symbols of outside values that the table keeps free of single quotes, so
// that a command may use them between single quotes (and only there).
const std::set<std::string> kQuotableSymbols{"MLdownloadURL", "MLHTTPproxy.Host"};

// Run-time placeholders whose values come escaped for the shell.
const std::set<std::string> kEscapedPlaceholders{
    "mountPath", "systemVolume.mountPath", "dataVolume.mountPath", "imagePath", "update_dyld_shared_cache"};
// Placeholders of single words (device names, UUIDs, kinds, numbers) that a
// command writes between single quotes.
const std::set<std::string> kWordPlaceholders{
    "bsdName", "volumeUUID", "wholeDevice", "volumeFileSystemKind", "isAPFSVolumeGroup",
    "systemVolume.bsdName", "dataVolume.bsdName", "systemVolume.volumeUsedCapacity",
    "dataVolume.volumeUsedCapacity"};

const std::set<std::string> kRowClasses{"MLInfoStatusActionSubview", "MLInfoStatusCopyActionSubview",
                                        "MLInfoStatusInstallerActionSubview", "MLInfoStatusTwoLineActionSubview"};

constexpr size_t kCommandLimit = 2047;

// A name of `length` bytes with blanks and a quote, as long as a volume or file name gets.
std::string longName(const std::string& stem, size_t length)
{
    std::string n = stem + " it's ";
    while (n.size() < length) n += "long name ";
    n.resize(length);
    return n;
}

struct LintFixture : ::testing::Test {
    PrivateHome home;
    FakeMainController shell;
    mltest::TempDir at{"mlsession-lint"};
    LintFixture()
    {
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
    }
    ~LintFixture() override
    {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
        fs::remove_all(MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory());
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }
    // A session of every option, with long paths for every file it names.
    MLSessionSettings::Ptr session(MLSessionSettings::Disk source, MLSessionSettings::Disk target)
    {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        d->addWindowController(&shell.mainWindowController());
        d->setSourceVolume(source);
        d->setTargetVolume(target);
        d->setSourceVolumeName(source->name());
        d->setTargetVolumeName(target->name());
        fs::path scripts = at / longName("Scripts", 200);
        fs::create_directories(scripts);
        d->setCopyScript((scripts / longName("Copy", 200)).string() + ".dset");
        d->setShouldInvokeBeforeCopyScript(true);
        d->setBeforeCopyScript((scripts / longName("Before", 200)).string());
        d->setShouldInvokeSiteCustomizationScript(true);
        d->setSiteCustomizationScript((scripts / longName("After", 200)).string());
        d->setShouldInstallPackage(true);
        d->setInstallerPackage((scripts / longName("Package", 200)).string());
        d->setASRimageFile((scripts / longName("Image", 200)).string() + ".dmg");
        d->setASRimageFileFormat("UDZO -imagekey zlib-level=9");
        d->setUponSuccessAction(3);
        return d;
    }
};

// Every symbol of the table that occurs in the command, by the same walk the
// preparation makes.
std::vector<std::string> symbolsIn(const std::string& text, const MLSessionSettings::SymbolTable& table)
{
    MLSessionSettings::SymbolTable marked;
    for (const auto& [k, v] : table) marked[k] = "\x01" + k + "\x02";
    std::vector<std::string> none;
    std::string s = MLTranscriptPreparation::substituteCommand(text, marked, none);
    std::vector<std::string> found;
    for (size_t at = s.find('\x01'); at != std::string::npos; at = s.find('\x01', at + 1))
        found.push_back(s.substr(at + 1, s.find('\x02', at) - at - 1));
    return found;
}

struct Placeholder {
    std::string name;
    bool inSingleQuotes;
};

std::vector<Placeholder> placeholdersIn(const std::string& text)
{
    std::vector<Placeholder> out;
    for (size_t at = text.find("\\("); at != std::string::npos; at = text.find("\\(", at + 1)) {
        size_t close = text.find(')', at);
        if (close == std::string::npos) break;
        bool quoted = at > 0 && text[at - 1] == '\'' && close + 1 < text.size() && text[close + 1] == '\'';
        out.push_back({text.substr(at + 2, close - at - 2), quoted});
    }
    return out;
}

}  // namespace

TEST_F(LintFixture, EveryPlanOfTheBundle)
{
    ML_REQUIRE_ROOT();
    const auto& bundle = platform::Bundle::main();
    auto plans = bundle.pathsForResourcesOfType("plist", "Transcripts");
    ASSERT_FALSE(plans.empty());

    mltest::LoopVolume srcDisk("ext4", 32, "LintSrc");
    mltest::LoopVolume dstDisk("ext4", 32, "LintDst");
    fs::path srcMount = at / longName("Source", 240);
    fs::path dstMount = at / longName("Target", 240);
    fs::create_directories(srcMount);
    fs::create_directories(dstMount);
    srcDisk.mount(false, srcMount);
    dstDisk.mount(false, dstMount);
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory(srcMount.string()));
    auto target = MLDiskVolume::initWithVolumePath(FileURL::directory(dstMount.string()));
    ASSERT_TRUE(source && target);
    auto image = std::make_shared<MLDiskImageFile>(FileURL((at / (longName("Image", 230) + ".sparseimage")).string()));
    shell.downloadURL_ = "https://updates.fennik.com/Mirrorlark/" + longName("Mirrorlark", 200) + ".tar.gz";
    // A proxy as long as a host name gets.
    const char* oldProxy = getenv("http_proxy");
    const std::string savedProxy = oldProxy ? oldProxy : "";
    setenv("http_proxy", ("http://" + std::string(253, 'p') + ":65535").c_str(), 1);
    struct RestoreProxy {
        const char* old;
        const std::string& saved;
        ~RestoreProxy() { old ? setenv("http_proxy", saved.c_str(), 1) : unsetenv("http_proxy"); }
    } restoreProxy{oldProxy, savedProxy};
    // The longest value a placeholder gets: an escaped mount path of a long name.
    const std::string longPlaceholder = MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(dstMount.string());

    const std::regex symbolLike("_?ML[A-Z][A-Za-z]*(\\.[A-Za-z'\"~]+)?");
    std::set<std::string> types;
    for (const auto& file : plans) {
        SCOPED_TRACE(file.filename().string());
        auto value = platform::plist::readFile(file);
        ASSERT_TRUE(value) << value.error().localizedDescription;
        auto plan = MLTranscript::fromPlist(*value);
        ASSERT_TRUE(plan) << plan.error().localizedDescription;
        ASSERT_TRUE(std::set<std::string>({"Build", "Replicate", "Image", "Restore", "Upgrade"}).contains(plan->type));
        EXPECT_TRUE(types.insert(plan->type).second) << "two plans of type " << plan->type;

        MLSessionSettings::Ptr d = plan->type == "Image"     ? session(source, image)
                                   : plan->type == "Restore" ? session(image, target)
                                                             : session(source, target);
        const auto table = d->symbolTable(true);
        const std::string prefix = ". " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(
                                              MLTranscriptPreparation::runtimePath()) + "; ";
        size_t commands = 0;
        for (const auto& phase : plan->phaseList) {
            EXPECT_NE(MLLocalizedString(phase.phase), phase.phase) << "no text for phase " << phase.phase;
            for (const auto& action : phase.actionList) {
                ASSERT_TRUE(action.action) << action.infoMsg;
                for (const char* suffix : {".pending", ".active", ".complete", ".error"})
                    EXPECT_NE(MLLocalizedString(action.infoMsg + suffix), action.infoMsg + suffix) << "no text";
                if (action.statusViewClass) EXPECT_TRUE(kRowClasses.contains(*action.statusViewClass)) << *action.statusViewClass;
                for (const auto& c : action.commandList) {
                    ++commands;
                    SCOPED_TRACE(c.command);
                    if (c.parseMethod) EXPECT_TRUE(CommandProcessor::hasParseMethod(*c.parseMethod)) << *c.parseMethod;
                    for (const auto& s : symbolsIn(c.command, table)) {
                        if (kQuotableSymbols.contains(s)) {
                            EXPECT_NE(c.command.find("'" + s + "'"), std::string::npos) << s << " outside single quotes";
                            continue;
                        }
                        EXPECT_TRUE(s.find(".'") != std::string::npos || kSafeSymbols.contains(s))
                            << "symbol " << s << " is neither a quoted variant nor a safe value";
                    }
                    // An upgrade sends its commands as prepared: nothing is filled in at run time.
                    if (plan->type == "Upgrade") EXPECT_TRUE(placeholdersIn(c.command).empty());
                    for (const auto& p : placeholdersIn(c.command)) {
                        std::string member = p.name.substr(p.name.find('.') + 1);
                        ASSERT_TRUE(p.name.starts_with("source.") || p.name.starts_with("target.")) << p.name;
                        if (kEscapedPlaceholders.contains(member)) EXPECT_FALSE(p.inSingleQuotes) << p.name;
                        else if (kWordPlaceholders.contains(member)) EXPECT_TRUE(p.inSingleQuotes) << p.name;
                        else ADD_FAILURE() << "placeholder " << p.name << " cannot be used in a command";
                    }
                    std::vector<std::string> needed;
                    std::string prepared = prefix + MLTranscriptPreparation::substituteCommand(c.command, table, needed);
                    // Nothing that looks like a symbol is left over.
                    MLSessionSettings::SymbolTable blank;
                    for (const auto& [k, v] : table) blank[k] = " ";
                    std::string leftover = MLTranscriptPreparation::substituteCommand(c.command, blank, needed);
                    EXPECT_FALSE(std::regex_search(leftover, symbolLike)) << "unknown symbol in " << leftover;
                    // As sent: escaped values in full length, words as device names.
                    std::string sent;
                    for (size_t pos = 0;;) {
                        size_t open = prepared.find("\\(", pos);
                        if (open == std::string::npos) {
                            sent += prepared.substr(pos);
                            break;
                        }
                        size_t close = prepared.find(')', open);
                        std::string name = prepared.substr(open + 2, close - open - 2);
                        sent += prepared.substr(pos, open - pos);
                        sent += kEscapedPlaceholders.contains(name.substr(name.find('.') + 1)) ? longPlaceholder
                                                                                              : std::string("nvme10n1p12");
                        pos = close + 1;
                    }
                    EXPECT_LE(sent.size(), kCommandLimit) << sent;
                    auto syntax = mltest::run({"/bin/bash", "-n", "-c", sent});
                    EXPECT_EQ(syntax.status, 0) << syntax.err;
                }
            }
        }
        EXPECT_GT(commands, 0u);
        // The plan prepares for its session: every prepared command sources the runtime.
        auto& processor = CommandProcessor::sharedProcessor();
        ASSERT_TRUE(processor.setTranscriptFile(file.string()));
        ASSERT_FALSE(processor.transcript()->phaseList.empty());
        for (const auto& phase : processor.transcript()->phaseList)
            for (const auto& action : phase.actionList)
                for (const auto& c : action.commandList) EXPECT_TRUE(c.command.starts_with(prefix));
    }
    EXPECT_EQ(types.size(), 5u) << "a plan of every type";
    srcDisk.unmount();
    dstDisk.unmount();
}
