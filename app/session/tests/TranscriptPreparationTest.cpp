// Preparing copy plans, and a lint of the plans the bundle carries.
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
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// The destructor body runs before the members go away, so the fake shell and fresh settings still
// exist while the document is detached, the queued work runs and the temporary folder is deleted.
struct PreparationFixture : ::testing::Test {
    FreshSettings home;
    FakeMainController shell;
    ~PreparationFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
        fs::remove_all(MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory());
    }
    // Both volumes may be null. The names are then not set here, so a test without volumes sets
    // them itself when its plan uses them.
    MLSessionSettings::Ptr doc(MLSessionSettings::Disk source = nullptr, MLSessionSettings::Disk target = nullptr) {
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        d->addWindowController(&shell.mainWindowController());
        d->setSourceVolume(source);
        d->setTargetVolume(target);
        if (source) d->setSourceVolumeName(source->name());
        if (target) d->setTargetVolumeName(target->name());
        return d;
    }
};

Value command(const std::string& text, const std::string& info = "info") {
    Dict c;
    c.set("command", Value(text));
    c.set("infoMsg", Value(info));
    return Value(std::move(c));
}

// A missing predicate and an empty one make different plans: nullopt leaves the Action key out and
// preparation drops the action, while "" writes an empty string and the action is kept without a
// condition.
Value action(std::optional<std::string> predicate, const std::string& info, Array commands) {
    Dict a;
    if (predicate) a.set("Action", Value(*predicate));
    a.set("infoMsg", Value(info));
    a.set("CommandList", Value(std::move(commands)));
    return Value(std::move(a));
}

Value phase(const std::string& key, Array actions) {
    Dict p;
    p.set("Phase", Value(key));
    p.set("ActionList", Value(std::move(actions)));
    return Value(std::move(p));
}

Value plan(Array phases) {
    Dict t;
    t.set("Type", Value("Build"));
    t.set("PhaseList", Value(std::move(phases)));
    return Value(std::move(t));
}

std::string quoted(const std::string& s) { return MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(s); }

}  // namespace

// Follows one plan from the raw property list to prepared texts, commands and needed files. The
// "never" commands sit in actions that must be dropped.
TEST_F(PreparationFixture, DropsNumbersLocalizesAndSubstitutes) {
    mltest::TempDir at("mlsession-prep");
    const std::string script = (at / "My Copy Script.dset").string();
    const std::string before = (at / "before it's done.sh").string();
    auto d = doc();
    // A value holding the text of a shorter symbol is inserted as it is.
    d->setSourceVolumeName("Disk MLCopyMode 'one'");
    d->setTargetVolumeName("Backup");
    d->setCopyScript(script);
    d->setShouldInvokeBeforeCopyScript(true);
    d->setBeforeCopyScript(before);
    d->setShouldInvokeSiteCustomizationScript(false);

    Value p = plan({
        phase("PhasePrepareTarget",
              {action("shouldInvokeSiteCustomizationScript", "ActionAfterCopyScript", {command("never")})}),
        phase("PhaseCopyFiles",
              {action("", "ActionCopyFiles",
                      {command("echo MLSourceVolume.'Name -d _MLCopyScript.'Path MLCopyMode \\(target.mountPath)",
                               "Copying (source) to (TARGET)")}),
               action("noSuchPredicate", "ActionEraseTarget", {command("never")}),
               action("shouldInvokeBeforeCopyScript", "ActionBeforeCopyScript",
                      {command("ml_run_script _MLBeforeCopyScript.'Path"), command("true")}),
               action("", "ActionSleep", {}), action(std::nullopt, "ActionShutDown", {command("never")})}),
        phase("PhaseFinishImage", {action("", "ActionSleep", {})}),
        phase("PhaseFinish", {action("", "ActionFileOwnership", {command("true")})}),
    });
    auto& processor = CommandProcessor::sharedProcessor();
    ASSERT_TRUE(processor.setTranscript(p));
    // The references t, copy and beforeAction point into the processor's current transcript, so
    // they are read before setTranscript is called again at the end of the test.
    const MLTranscript& t = *processor.transcript();
    // Four phases go in and two remain. PhasePrepareTarget loses its only action to a false
    // setting, and PhaseFinishImage has only an action without commands. Numbers are given after
    // the dropping, so the plan's second phase becomes number 1.
    ASSERT_EQ(t.phaseList.size(), 2u);
    EXPECT_EQ(t.phaseList[0].phase, "1. Copying files");
    EXPECT_EQ(t.phaseList[1].phase, "2. Finishing up");
    // Of the five actions, the unknown predicate, the empty command list and the missing Action
    // key each cost one, leaving the copy and the before-copy script in plan order.
    ASSERT_EQ(t.phaseList[0].actionList.size(), 2u);
    const auto& copy = t.phaseList[0].actionList[0];
    const auto& beforeAction = t.phaseList[0].actionList[1];
    EXPECT_EQ(copy.infoTexts, (std::vector<std::string>{"Copy files from Disk MLCopyMode 'one' to Backup",
                                                        "Copying files from Disk MLCopyMode 'one' to Backup…",
                                                        "Copied files from Disk MLCopyMode 'one' to Backup",
                                                        "Copying files from Disk MLCopyMode 'one' to Backup failed"}));
    // The text shows just the last path component, without the shell quoting that the command
    // gets.
    EXPECT_EQ(beforeAction.infoTexts[1], "Running the before-copy script before it's done.sh…");
    EXPECT_EQ(copy.activeText(), copy.infoTexts[1]);
    ASSERT_EQ(copy.commandList.size(), 1u);
    // Placeholders in a command's message match in either case: (source) and (TARGET) both become
    // volume names.
    EXPECT_EQ(copy.commandList[0].infoMsg, "Copying Disk MLCopyMode 'one' to Backup");

    const std::string runtime = TranscriptPreparation::runtimePath();
    ASSERT_FALSE(runtime.empty());
    EXPECT_TRUE(fs::exists(runtime));
    // Each prepared command starts by sourcing the runtime file into the shell that runs it.
    const std::string prefix = ". " + quoted(runtime) + "; ";
    // The plan's own MLCopyMode becomes "all", while the same word inside the volume name survives
    // because inserted values are not searched again. Preparation leaves \(target.mountPath) in
    // place.
    EXPECT_EQ(copy.commandList[0].command, prefix + "echo " + quoted("Disk MLCopyMode 'one'") + " -d " +
                                               quoted(script) + " all \\(target.mountPath)");
    ASSERT_EQ(beforeAction.commandList.size(), 2u);
    EXPECT_EQ(beforeAction.commandList[0].command, prefix + "ml_run_script " + quoted(before));
    EXPECT_EQ(beforeAction.commandList[1].command, prefix + "true");
    for (const auto& ph : t.phaseList)
        for (const auto& a : ph.actionList)
            for (const auto& c : a.commandList) EXPECT_TRUE(c.command.starts_with(prefix)) << c.command;

    // The files the commands need, in the order found, and the check that they exist.
    EXPECT_EQ(t.necessaryFiles, (std::vector<std::string>{script, before}));
    // Only the first missing file is reported, so the message moves on to the before-copy script
    // once the copy script exists, and nullopt means that nothing is missing.
    EXPECT_EQ(processor.preFlightCheck(), "File " + script + " does not exist.");
    std::ofstream(script) << "";
    EXPECT_EQ(processor.preFlightCheck(), "File " + before + " does not exist.");
    std::ofstream(before) << "";
    EXPECT_EQ(processor.preFlightCheck(), std::nullopt);
    EXPECT_TRUE(processor.propertyOfSettingsDocumentIsActive("shouldInvokeBeforeCopyScript"));
    EXPECT_FALSE(processor.propertyOfSettingsDocumentIsActive("shouldInvokeSiteCustomizationScript"));
    // A name the document does not know counts as inactive and is no error, which is why the
    // action with noSuchPredicate was dropped.
    EXPECT_FALSE(processor.propertyOfSettingsDocumentIsActive("noSuchPredicate"));

    // Every preparation rebuilds the symbol table: the session folder is a new one.
    std::string first = d->symbolTable().at("MLSessionTempDir");
    ASSERT_TRUE(processor.setTranscript(p));
    EXPECT_NE(d->symbolTable().at("MLSessionTempDir"), first);
}

TEST_F(PreparationFixture, PlanFilesThatCannotBeRead) {
    mltest::TempDir at("mlsession-prep-bad");
    auto d = doc();
    auto& processor = CommandProcessor::sharedProcessor();
    ASSERT_TRUE(processor.setTranscript(plan({phase("PhaseFinish", {action("", "ActionSleep", {command("a")})})})));
    std::ofstream(at / "broken.plist") << "<plist><dict><key>Type</key>";
    EXPECT_FALSE(processor.setTranscriptFile((at / "broken.plist").string()));
    EXPECT_FALSE(processor.setTranscriptFile((at / "missing.plist").string()));
    // A dictionary without a plan's structure is refused too.
    Dict noPhases;
    noPhases.set("Type", Value("Build"));
    EXPECT_FALSE(processor.setTranscript(Value(noPhases)));
    // The plan prepared before stays the current one.
    ASSERT_TRUE(processor.transcript());
    EXPECT_EQ(processor.transcript()->phaseList.size(), 1u);

    ASSERT_TRUE(platform::plist::writeFile(at / "good.plist",
                                           plan({phase("PhaseFinish", {action("", "ActionSleep", {command("b")})})})));
    EXPECT_TRUE(processor.setTranscriptFile((at / "good.plist").string()));
    // The runtime prefix stands before the plan's text, so only the end is compared; b instead of
    // a shows that the new plan took over.
    EXPECT_TRUE(processor.transcript()->phaseList[0].actionList[0].commandList[0].command.ends_with("; b"));
}

TEST(TranscriptSubstitution, LongestFirstOnePassAndNeededFiles) {
    // MLBad has another symbol's name as its value, and _MLOther has a quoted form but no plain
    // one; some of the cases below rest on these two.
    MLSessionSettings::SymbolTable table{
        {"MLSourceVolume.Path", "/media/Src"},
        {"MLSourceVolumeMount.Path", "/media/Src Mount"},
        {"MLSourceVolume.'Path", "'/media/Src'"},
        {"_MLCopyScript.'Path", "'/s/a b.dset'"},
        {"_MLCopyScript.~Path", "/s/a\\ b.dset"},
        {"_MLCopyScript.Path", "/s/a b.dset"},
        {"_MLOther.'Path", "'/o'"},
        {"MLCopyMode", "different -x"},
        {"MLBad", "MLCopyMode"},
    };
    struct Case {
        std::string text, expected;
        std::vector<std::string> necessary;
    };
    // In these cases a symbol with a leading underscore names a needed file. It is listed once
    // however often it appears, by its plain path: _MLCopyScript.'Path and _MLCopyScript.~Path
    // both give /s/a b.dset. Without a plain entry the value itself is listed, so _MLOther.'Path
    // gives '/o' with its quotes. Matching minds case and needs no word boundary:
    // MLCopyModeMLCopyMode is replaced twice, but mlcopymode stays.
    const std::vector<Case> cases{
        {"cp MLSourceVolume.Path MLSourceVolumeMount.Path", "cp /media/Src /media/Src Mount", {}},
        {"x MLSourceVolume.'Path", "x '/media/Src'", {}},
        {"-d _MLCopyScript.'Path -d _MLCopyScript.'Path", "-d '/s/a b.dset' -d '/s/a b.dset'", {"/s/a b.dset"}},
        {"_MLCopyScript.~Path _MLCopyScript.Path", "/s/a\\ b.dset /s/a b.dset", {"/s/a b.dset"}},
        {"_MLOther.'Path _MLCopyScript.'Path", "'/o' '/s/a b.dset'", {"'/o'", "/s/a b.dset"}},
        {"MLBad", "MLCopyMode", {}},
        {"mlcopymode MLCopyModeMLCopyMode", "mlcopymode different -xdifferent -x", {}},
        {"no symbols \\(target.mountPath)", "no symbols \\(target.mountPath)", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> necessary;
        EXPECT_EQ(TranscriptPreparation::substituteCommand(c.text, table, necessary), c.expected) << c.text;
        EXPECT_EQ(necessary, c.necessary) << c.text;
    }
}

// The plan's own placeholders are found before any value is in the text: a
// value that holds "\(name)" stays literal text, and a placeholder's name is
// never taken for a symbol.
TEST(TranscriptSubstitution, OnlyThePlansOwnPlaceholdersAreTokens) {
    // Each entry tempts a different mistake: a value with a placeholder inside it, a value that is
    // nothing but one, and a key that also occurs inside the placeholder \(target.bsdName).
    MLSessionSettings::SymbolTable table{
        {"MLTargetVolume.'Name", "''\\''$(touch x)'\\''\\(target.name)'"},
        {"(target)", "\\(target.mountPath)"},
        {"bsdName", "nope"},
    };
    using T = TokenType;
    std::vector<std::string> necessary;
    auto tokens = TranscriptPreparation::substituteTokens(
        "erase MLTargetVolume.'Name \\(target.bsdName) (target)\\(target.mountPath)", table, necessary);
    std::vector<std::pair<T, std::string>> got;
    for (const auto& t : tokens) got.emplace_back(t.type, t.value);
    // The value of (target) joins the space before it as literal text, although it reads the same
    // as the real placeholder that follows. That one becomes a symbol token because it stood in
    // the plan.
    EXPECT_EQ(got, (std::vector<std::pair<T, std::string>>{{T::literal, "erase ''\\''$(touch x)'\\''\\(target.name)' "},
                                                           {T::symbol, "target.bsdName"},
                                                           {T::literal, " \\(target.mountPath)"},
                                                           {T::symbol, "target.mountPath"}}));
    // Joining the tokens writes symbols back as \(name), so the last two parts look alike. Only
    // the tokens tell which one is to be filled in, so the joined text must not be parsed again
    // for that.
    EXPECT_EQ(Command::text(tokens),
              "erase ''\\''$(touch x)'\\''\\(target.name)' \\(target.bsdName) "
              "\\(target.mountPath)\\(target.mountPath)");
}
