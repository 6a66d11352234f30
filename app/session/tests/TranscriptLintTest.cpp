// A lint of the copy plans the bundle carries: every plan loads and prepares
// for sessions of its kind, every value that reaches its commands is a quoted
// variant or a value the application makes itself, every command stays within
// the agent's command length with long names, and every text key, row class
// and parse method it names exists.
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/TranscriptPreparation.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/base/ScopeExit.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace mlsessiontest;

namespace {

// Symbols whose values the application makes itself from a fixed set of words
// or digits, and that commands may use as they are.
const std::set<std::string> kSafeSymbols{
    "MLCopyMode",
    "MLCopyExtendedLogging",
    "MLShouldCopyACLs",
    "MLCopyErrorsToIgnore",
    "MLUser.uid",
    "MLUser.gid",
    "MLApp.pid",
    "MLSessionTempDir",
    "MLSessionGUID",
    "MLBootableFlag",
    "MLSkipVerify",
    "MLTargetVolume.ImageCapacity",
    "MLASRimage.Format",  // only one of the four known formats enters the table
    // the name of a chosen local snapshot (of its fixed shape), or empty
    "MLCopyFromSnapshot.id",
};
// Symbols of outside values that the table keeps free of single quotes, so
// that a command may use them between single quotes (and only there).
const std::set<std::string> kQuotableSymbols{"MLdownloadURL", "MLHTTPproxy.Host"};

// Run-time placeholders whose values may reach a command, each as one
// single-quoted word that the command writes bare.
const std::set<std::string> kPlaceholders{"mountPath",
                                          "systemVolume.mountPath",
                                          "dataVolume.mountPath",
                                          "imagePath",
                                          "update_dyld_shared_cache",
                                          "bsdName",
                                          "volumeUUID",
                                          "wholeDevice",
                                          "volumeFileSystemKind",
                                          "isAPFSVolumeGroup",
                                          "systemVolume.bsdName",
                                          "dataVolume.bsdName",
                                          "systemVolume.volumeUsedCapacity",
                                          "dataVolume.volumeUsedCapacity"};

const std::set<std::string> kRowClasses{"MLInfoStatusActionSubview", "MLInfoStatusCopyActionSubview",
                                        "MLInfoStatusInstallerActionSubview", "MLInfoStatusTwoLineActionSubview"};

constexpr size_t kCommandLimit = 2047;

// A name of `length` bytes with blanks and a quote, as long as a volume or file name gets.
std::string longName(const std::string& stem, size_t length) {
    std::string n = stem + " it's ";
    while (n.size() < length) n += "long name ";
    n.resize(length);
    return n;
}

struct LintFixture : ::testing::Test {
    FreshSettings home;
    FakeMainController shell;
    mltest::TempDir at{"mlsession-lint"};
    ~LintFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
        fs::remove_all(MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory());
    }
    // The loop volume mounted at the new folder `at`, as a volume object.
    static MLDiskVolume::Ptr mountedVolume(mltest::LoopVolume& disk, const fs::path& at) {
        fs::create_directories(at);
        disk.mount(false, at);
        return MLDiskVolume::initWithVolumePath(FileURL::directory(at.string()));
    }
    // A session of every option, with long paths for every file it names.
    MLSessionSettings::Ptr session(MLSessionSettings::Disk source, MLSessionSettings::Disk target) {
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
std::vector<std::string> symbolsIn(const std::string& text, const MLSessionSettings::SymbolTable& table) {
    MLSessionSettings::SymbolTable marked;
    for (const auto& [k, v] : table) marked[k] = "\x01" + k + "\x02";
    std::vector<std::string> none;
    std::string s = TranscriptPreparation::substituteCommand(text, marked, none);
    std::vector<std::string> found;
    for (size_t at = s.find('\x01'); at != std::string::npos; at = s.find('\x01', at + 1))
        found.push_back(s.substr(at + 1, s.find('\x02', at) - at - 1));
    return found;
}

struct Placeholder {
    std::string name;
    // Within quotes of the command's own, where the quoted word it becomes
    // would be taken as text (double quotes) or needs not be.
    bool inQuotes;
};

std::vector<Placeholder> placeholdersIn(const std::string& text) {
    std::vector<Placeholder> out;
    char quote = 0;
    for (const auto& t : Command(text).tokenize()) {
        if (t.type == TokenType::symbol) {
            out.push_back({t.value, quote != 0});
            continue;
        }
        for (size_t i = 0; i < t.value.size(); ++i) {
            char c = t.value[i];
            if (quote == '\'') {
                if (c == '\'') quote = 0;
            } else if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            } else if (!quote && (c == '\'' || c == '"')) {
                quote = c;
            }
        }
    }
    return out;
}

}  // namespace

TEST_F(LintFixture, EveryPlanOfTheBundle) {
    ML_REQUIRE_ROOT();
    const auto& bundle = platform::Bundle::main();
    auto plans = bundle.pathsForResourcesOfType("plist", "Transcripts");
    ASSERT_FALSE(plans.empty());

    mltest::LoopVolume srcDisk("ext4", 32, "LintSrc");
    mltest::LoopVolume dstDisk("ext4", 32, "LintDst");
    fs::path dstMount = at / longName("Target", 240);
    auto source = mountedVolume(srcDisk, at / longName("Source", 240));
    auto target = mountedVolume(dstDisk, dstMount);
    ASSERT_TRUE(source && target);
    auto image = std::make_shared<MLDiskImageFile>(FileURL((at / (longName("Image", 230) + ".sparseimage")).string()));
    shell.downloadURL_ = "https://updates.fennik.com/Mirrorlark/" + longName("Mirrorlark", 200) + ".tar.gz";
    // A proxy as long as a host name gets.
    const char* oldProxy = getenv("http_proxy");
    const std::string savedProxy = oldProxy ? oldProxy : "";
    setenv("http_proxy", ("http://" + std::string(253, 'p') + ":65535").c_str(), 1);
    platform::ScopeExit restoreProxy(
        [&] { oldProxy ? setenv("http_proxy", savedProxy.c_str(), 1) : unsetenv("http_proxy"); });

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
        const std::string prefix =
            ". " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(TranscriptPreparation::runtimePath()) +
            "; ";
        size_t commands = 0;
        for (const auto& phase : plan->phaseList) {
            EXPECT_NE(localizedString(phase.phase), phase.phase) << "no text for phase " << phase.phase;
            for (const auto& action : phase.actionList) {
                ASSERT_TRUE(action.action) << action.infoMsg;
                for (const char* suffix : {".pending", ".active", ".complete", ".error"})
                    EXPECT_NE(localizedString(action.infoMsg + suffix), action.infoMsg + suffix) << "no text";
                if (action.statusViewClass)
                    EXPECT_TRUE(kRowClasses.contains(*action.statusViewClass)) << *action.statusViewClass;
                for (const auto& c : action.commandList) {
                    ++commands;
                    SCOPED_TRACE(c.command);
                    if (c.parseMethod) EXPECT_TRUE(CommandProcessor::hasParseMethod(*c.parseMethod)) << *c.parseMethod;
                    for (const auto& s : symbolsIn(c.command, table)) {
                        if (kQuotableSymbols.contains(s)) {
                            EXPECT_NE(c.command.find("'" + s + "'"), std::string::npos)
                                << s << " outside single quotes";
                            continue;
                        }
                        EXPECT_TRUE(s.find(".'") != std::string::npos || kSafeSymbols.contains(s))
                            << "symbol " << s << " is neither a quoted variant nor a safe value";
                    }
                    // An upgrade sends its commands as prepared: nothing is filled in at run time.
                    if (plan->type == "Upgrade") EXPECT_TRUE(placeholdersIn(c.command).empty());
                    // Where the command's own quotes are, with the symbols' names (which
                    // have quote characters) out of the way.
                    MLSessionSettings::SymbolTable blank;
                    for (const auto& [k, v] : table) blank[k] = " ";
                    std::vector<std::string> none;
                    for (const auto& p :
                         placeholdersIn(TranscriptPreparation::substituteCommand(c.command, blank, none))) {
                        std::string member = p.name.substr(p.name.find('.') + 1);
                        ASSERT_TRUE(p.name.starts_with("source.") || p.name.starts_with("target.")) << p.name;
                        EXPECT_TRUE(kPlaceholders.contains(member))
                            << "placeholder " << p.name << " cannot be used in a command";
                        EXPECT_FALSE(p.inQuotes) << p.name << " within quotes";
                    }
                    std::vector<std::string> needed;
                    std::vector<Token> prepared = TranscriptPreparation::substituteTokens(c.command, table, needed);
                    prepared.insert(prepared.begin(), Token{TokenType::literal, prefix});
                    // Nothing that looks like a symbol is left over.
                    std::string leftover = TranscriptPreparation::substituteCommand(c.command, blank, needed);
                    EXPECT_FALSE(std::regex_search(leftover, symbolLike)) << "unknown symbol in " << leftover;
                    // As sent: every placeholder as long as the longest value it gets.
                    auto filled = PlaceholderResolver::fillPlaceholders(
                        prepared,
                        [&](const std::string&) -> std::expected<std::string, MLError> { return dstMount.string(); });
                    ASSERT_TRUE(filled);
                    const std::string& sent = *filled;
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

namespace {

// Texts anyone can give a volume, a mount folder or a file: each must reach
// the plan's commands as exactly the argument it is.
std::vector<std::string> hostileValues() {
    std::string label = "'$(touch pwned)'\\(target.name) `touch pwned` -x";
    while (label.size() < 255) label += " it's long";
    label.resize(255);
    return {"'",
            "\\(target.name)",
            "\\(source.mountPath)",
            "$(touch pwned)",
            "`touch pwned`",
            "line\nfeed",
            "",
            "-rf",
            "'quoted'",
            "a\\'b\"c",
            label};
}

// What stands for a value in the run that shows where each value goes: one for
// the session's names and files, one for the run-time placeholders.
const std::string kSessionMark = "Zq1Mark";
const std::string kPlaceholderMark = "Zq2Mark";

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The command as it is sent with every run-time placeholder given `value`,
// without the runtime prefix.
std::string sentWith(const TranscriptCommand& c, const std::string& prefix, const std::string& value) {
    auto sent = PlaceholderResolver::fillPlaceholders(
        c.placeholderTokens(), [&](const std::string&) -> std::expected<std::string, MLError> { return value; });
    EXPECT_TRUE(sent && sent->starts_with(prefix)) << c.command;
    return sent ? sent->substr(std::min(prefix.size(), sent->size())) : std::string();
}

}  // namespace

// Every command of every plan, with hostile names, paths and placeholder
// values, is parsed by bash into exactly the words it has with harmless ones,
// the harmless text replaced by the hostile one; nothing runs.
TEST_F(LintFixture, HostileValuesGiveEachPlanCommandItsIntendedWords) {
    ML_REQUIRE_ROOT();
    const auto& bundle = platform::Bundle::main();
    auto plans = bundle.pathsForResourcesOfType("plist", "Transcripts");
    ASSERT_FALSE(plans.empty());
    mltest::LoopVolume srcDisk("ext4", 32, "HostileSrc");
    mltest::LoopVolume dstDisk("ext4", 32, "HostileDst");
    auto source = mountedVolume(srcDisk, at / "Source");
    auto target = mountedVolume(dstDisk, at / "Target");
    ASSERT_TRUE(source && target);
    shell.downloadURL_ = "https://updates.fennik.com/Mirrorlark/Mirrorlark.tar.gz";
    const fs::path ran = at / "ran";
    fs::create_directories(ran);
    const std::string runtime = (at / "runtime.sh").string();
    const std::string prefix = ". " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(runtime) + "; ";

    // The plan prepared for a session whose every name and file holds `value`.
    auto prepared = [&](const MLTranscript& plan, const std::string& value) {
        MLSessionSettings::Ptr d;
        if (plan.type == "Image")
            d = session(source, std::make_shared<MLDiskImageFile>(
                                    FileURL((at / ("Image " + value + ".sparseimage")).string())));
        else if (plan.type == "Restore")
            d = session(std::make_shared<MLDiskImageFile>(FileURL((at / ("Image " + value + ".sparseimage")).string())),
                        target);
        else
            d = session(source, target);
        d->setSourceVolumeName(value);
        d->setTargetVolumeName(value);
        fs::path files = at / ("Files " + value);
        d->setCopyScript((files / ("Copy " + value + ".dset")).string());
        d->setBeforeCopyScript((files / ("Before" + value)).string());
        d->setSiteCustomizationScript((files / (value + "After")).string());
        d->setInstallerPackage((files / ("Package " + value)).string());
        d->setASRimageFile((files / (value + ".dmg")).string());
        auto t = TranscriptPreparation::prepare(plan, *d, runtime);
        return std::pair(t, d->symbolTable().at("MLSessionGUID"));
    };
    auto commandsOf = [](const MLTranscript& t) {
        std::vector<TranscriptCommand> out;
        for (const auto& phase : t.phaseList)
            for (const auto& action : phase.actionList)
                for (const auto& c : action.commandList) out.push_back(c);
        return out;
    };

    const auto hostile = hostileValues();
    for (const auto& file : plans) {
        SCOPED_TRACE(file.filename().string());
        auto value = platform::plist::readFile(file);
        ASSERT_TRUE(value);
        auto plan = MLTranscript::fromPlist(*value);
        ASSERT_TRUE(plan);
        const auto [markedPlan, markedSession] = prepared(*plan, kSessionMark);
        const auto marked = commandsOf(markedPlan);
        ASSERT_FALSE(marked.empty());
        std::vector<std::vector<std::string>> intendedShape;
        for (const auto& c : marked) {
            auto words = shellWords(sentWith(c, prefix, kPlaceholderMark), ran);
            ASSERT_TRUE(words) << c.command;
            intendedShape.push_back(*words);
        }
        for (size_t i = 0; i < hostile.size(); ++i) {
            // The placeholders get another hostile text than the session, so
            // that a placeholder filled inside a value shows.
            const std::string& sessionValue = hostile[i];
            const std::string& placeholderValue = hostile[(i + 1) % hostile.size()];
            SCOPED_TRACE("session value \"" + sessionValue + "\", placeholder value \"" + placeholderValue + "\"");
            const auto [hostilePlan, session] = prepared(*plan, sessionValue);
            const auto commands = commandsOf(hostilePlan);
            ASSERT_EQ(commands.size(), marked.size());
            for (size_t k = 0; k < commands.size(); ++k) {
                // Each session has a folder of its own.
                std::vector<std::string> intended;
                for (const auto& w : intendedShape[k])
                    intended.push_back(
                        replacedAll(replacedAll(replacedAll(w, markedSession, session), kSessionMark, sessionValue),
                                    kPlaceholderMark, placeholderValue));
                std::string sent = sentWith(commands[k], prefix, placeholderValue);
                EXPECT_EQ(shellWords(sent, ran), std::optional(intended)) << marked[k].command << "\nsent: " << sent;
            }
        }
        EXPECT_TRUE(fs::is_empty(ran)) << "a value ran as a command";
    }
    srcDisk.unmount();
    dstDisk.unmount();
}
