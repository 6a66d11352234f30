// The options view: which options may be used for which source, target,
// system and copy plan; what each box shows; the summary sentence's pieces
// for the cases that change its course; and the controller on a real
// settings document: the plan's actions, the choosers and their panels, the
// package alert, and the sentence as the summary view receives it.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/OptionsViewController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/NumberText.h"
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

// A plain copy between two volumes of a system of today: Smart Update, the
// Build plan's actions, nothing else chosen.
OptionsFacts plainCopy() {
    // The last two numbers of each volume are used size and capacity: 1000 used on the source fits
    // the target's 4000. Most cases below change one or two of these facts, so a new default here
    // shifts many expected sentences.
    OptionsFacts f;
    f.source = {true, false, false, true, false, false, false, std::nullopt, 1000, 4000};
    f.target = {true, false, false, true, false, false, false, std::nullopt, 10, 4000};
    // Run mode 1 is the copy from volume to volume; the cases below use 3 for a restore and 4 for
    // an upgrade.
    f.runMode = 1;
    f.running = MLSystemVersion(12, 0, 0);
    // Repairing permissions and installing a package are left out, so both boxes are off in a
    // plain copy whatever their flags say. repairable() adds them.
    f.validActions = {
        "shouldInvokeBeforeCopyScript", "shouldEraseTarget",         "shouldInvokeSiteCustomizationScript",
        "shouldCreateASRimage",         "shouldUnmountTargetVolume", "shouldShutdownComputer",
        "shouldSleepComputer"};
    // The copy mode picks the sentence after the description: 1 gives SV_Mirror, 2 SV_Copy_Newer,
    // 3 SV_Copy_Different, and 0 gives none.
    f.copyMode = 1;
    // This text appears as it is in the expected pieces, without brackets, because it is not a key
    // of the localized strings.
    f.copyScriptDescription = "D.";
    return f;
}

// A system before 10.11 with a source that has one and may be repaired.
OptionsFacts repairable() {
    // Repair needs four things at once: a running system before 10.11, a source system before
    // 10.11, a writable source and the action in the plan. The OptionEnables cases take the first
    // three away one at a time.
    OptionsFacts f = plainCopy();
    f.running = MLSystemVersion(10, 10, 5);
    f.source.system = "10.9.5";
    f.validActions.push_back("shouldRepairSourcePermissions");
    f.validActions.push_back("shouldInstallPackage");
    return f;
}

struct SentenceCase {
    const char* name;
    // A function and not a value, so the facts are built inside the test body and a base such as
    // plainCopy can be named directly.
    std::function<OptionsFacts()> facts;
    std::string pieces;
};

class SummarySentence : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(SummarySentence, PiecesInOrder) {
    const auto& c = GetParam();
    // The whole text is compared, so a missing, extra or misplaced piece fails the case, as does a
    // changed space or comma between pieces.
    EXPECT_EQ(summaryPiecesText(evaluateOptions(c.facts()).summary), c.pieces);
}

// The facts are taken by value, so a change touches only this copy and the bases stay the same for
// every case. Calls can be stacked on another base that itself uses with().
OptionsFacts with(OptionsFacts f, const std::function<void(OptionsFacts&)>& change) {
    change(f);
    return f;
}

// A piece with arguments is written as its key, a space and the arguments joined by "|". The sizes
// go through fileSizeString so that the expectation follows its format: 4001 used on the source
// against a capacity of 4000 on the target.
const std::string kCapacity =
    "\n\n[SV_InsufficientTargetCapacity " + fileSizeString(4001) + "|" + fileSizeString(4000) + "]\n\n";

// The pieces keep one order: the opening, any steps before the copy, the copy itself, notes on
// Time Machine, size or snapshot, the description, the mode, warnings about systems or access
// control lists, steps after the copy, and the final action.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummarySentence,
    ::testing::Values(
        SentenceCase{"NeitherVolume",
                     [] { return with(plainCopy(), [](auto& f) { f.source.present = f.target.present = false; }); },
                     "[SV_NeitherDrive]"},
        SentenceCase{"NoTarget", [] { return with(plainCopy(), [](auto& f) { f.target.present = false; }); },
                     "[SV_NoTargetDrive]"},
        SentenceCase{"NoSource", [] { return with(plainCopy(), [](auto& f) { f.source.present = false; }); },
                     "[SV_NoSourceDrive]"},
        SentenceCase{"SmartUpdate", plainCopy, "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"EraseModeWithoutErasing", [] { return with(plainCopy(), [](auto& f) { f.copyMode = 0; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopy]D."},
        SentenceCase{"CopyNewerAndDifferent", [] { return with(plainCopy(), [](auto& f) { f.copyMode = 2; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Copy_Newer]"},
        SentenceCase{"TimeMachineTargetKept",
                     [] { return with(plainCopy(), [](auto& f) { f.target.timeMachine = true; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode] [SV_WillPreserveTimeMachine]. D.[SV_Mirror_TM]"},
        SentenceCase{
            "TimeMachineToTimeMachineReplaced",
            [] { return with(plainCopy(), [](auto& f) { f.target.timeMachine = f.source.timeMachine = true; }); },
            "[SV_Start][SV_CopyWithoutBeforeCopyWithMode] [SV_WillReplaceTimeMachine]. D.[SV_Mirror_TM]"},
        SentenceCase{"EraseThenScript",
                     [] {
                         // With a step before the copy, the plain SV_Copy replaces
                         // SV_CopyWithoutBeforeCopy, and mode 0 keeps "WithMode" out of the key.
                         // Two steps are joined by SV_PermissionJoin even though neither repairs
                         // permissions.
                         return with(plainCopy(), [](auto& f) {
                             f.copyMode = 0;
                             f.shouldEraseTarget = f.shouldInvokeBeforeCopyScript = true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_Erase][SV_PermissionJoin][SV_BeforeCopyScript][SV_Copy]D."},
        SentenceCase{"PermissionsEraseAndScript",
                     [] {
                         // Three steps in a row: a bare comma separates the first two and
                         // SV_PermissionJoin stands before the last, so the script is always named
                         // last.
                         return with(repairable(), [](auto& f) {
                             f.copyMode = 0;
                             f.shouldRepairSourcePermissions = f.shouldEraseTarget = f.shouldInvokeBeforeCopyScript =
                                 true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_Permissions],[SV_Erase][SV_PermissionJoin][SV_BeforeCopyScript]"
                     "[SV_Copy]D."},
        SentenceCase{"PermissionsAlone",
                     [] { return with(repairable(), [](auto& f) { f.shouldRepairSourcePermissions = true; }); },
                     "[SV_Start][SV_BeforeJoin][SV_Permissions][SV_CopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"PermissionsAndScript",
                     [] {
                         // With only two steps the comma goes and the join alone is used. Copy
                         // mode 1 comes from plainCopy, so the copy piece is SV_CopyWithMode and
                         // SV_Mirror follows the description.
                         return with(repairable(), [](auto& f) {
                             f.shouldRepairSourcePermissions = f.shouldInvokeBeforeCopyScript = true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_Permissions][SV_PermissionJoin][SV_BeforeCopyScript]"
                     "[SV_CopyWithMode]D.[SV_Mirror]"},
        // The repair box is disabled on today's systems: its flag counts for nothing.
        SentenceCase{"PermissionsNotOffered",
                     [] { return with(plainCopy(), [](auto& f) { f.shouldRepairSourcePermissions = true; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"EraseOfATimeMachineTarget",
                     [] {
                         // The Time Machine warning follows the erase step directly and takes the
                         // place of the preserve or replace sentence that a target kept as it is
                         // would get.
                         return with(plainCopy(), [](auto& f) {
                             f.copyMode = 0;
                             f.shouldEraseTarget = f.target.timeMachine = true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_Erase][SV_WillEraseTimeMachine][SV_Copy]D."},
        SentenceCase{"ScriptBeforeATimeMachineTarget",
                     [] {
                         // The target is not erased and the source is no Time Machine volume, so
                         // the backups are preserved. The note comes after the script step, with a
                         // full stop between them, and before the copy piece.
                         return with(plainCopy(),
                                     [](auto& f) { f.shouldInvokeBeforeCopyScript = f.target.timeMachine = true; });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_BeforeCopyScript]. [SV_WillPreserveTimeMachine][SV_CopyWithMode]D."
                     "[SV_Mirror_TM]"},
        // A restore never erases, names no copy mode, warns of no size and gives no description.
        SentenceCase{"RestoreMentionsOnlyTheRestore",
                     [] {
                         return with(plainCopy(), [](auto& f) {
                             f.runMode = 3;
                             f.source.isImage = false;
                             f.shouldEraseTarget = true;
                             // In a volume copy 999999 used against a capacity of 4000 would bring
                             // the size warning; run mode 3 leaves it out.
                             f.source.usedCapacity = 999999;
                         });
                     },
                     "[SV_Start][SV_RestoreWithoutBeforeCopy]"},
        SentenceCase{"RestoreAfterAScript",
                     [] {
                         // A script before the copy is still named in a restore. Because of it the
                         // closing piece is SV_Restore and not SV_RestoreWithoutBeforeCopy, the
                         // same split as for a copy.
                         return with(plainCopy(), [](auto& f) {
                             f.runMode = 3;
                             f.shouldInvokeBeforeCopyScript = true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_BeforeCopyScript][SV_Restore]"},
        SentenceCase{"UsedSizeEqualToCapacityFits",
                     [] { return with(plainCopy(), [](auto& f) { f.source.usedCapacity = 4000; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"OneByteMoreDoesNot",
                     [] { return with(plainCopy(), [](auto& f) { f.source.usedCapacity = 4001; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]" + kCapacity + "D.[SV_Mirror]"},
        SentenceCase{"ImagesAreNotMeasured",
                     [] {
                         // The same 4001 bytes that bring the warning in the case above bring none
                         // once the target is an image, although its capacity is still 4000.
                         return with(plainCopy(), [](auto& f) {
                             f.source.usedCapacity = 4001;
                             f.target.isImage = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"FromASnapshot", [] { return with(plainCopy(), [](auto& f) { f.copyFromSnapshot = true; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode][SV_CopyFromSnapshot] D.[SV_Mirror]"},
        SentenceCase{"SmartUpdateOfASystemOntoNoSystem",
                     [] { return with(plainCopy(), [](auto& f) { f.source.system = "12.1"; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_Copy_NonBootableTarget]"},
        SentenceCase{"EraseThenCopyOfASystemOntoNoSystem",
                     [] {
                         // The target has no system here either, but the warning
                         // SV_Copy_NonBootableTarget that Smart Update gives in the case above is
                         // not added when the target is erased first.
                         return with(plainCopy(), [](auto& f) {
                             f.source.system = "12.1";
                             f.copyMode = 0;
                             f.shouldEraseTarget = true;
                         });
                     },
                     "[SV_Start][SV_BeforeJoin][SV_Erase][SV_Copy]D."},
        SentenceCase{"ASystemOntoAnother",
                     [] {
                         // Both volumes hold a system, 12.1 and 11.6, so the warning is about the
                         // mismatch and not about a target that cannot start.
                         return with(plainCopy(), [](auto& f) {
                             f.source.system = "12.1";
                             f.target.system = "11.6";
                             f.copyMode = 3;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Copy_Different][SV_Copy_OS_Mismatch]"},
        SentenceCase{"SystemsBeforeBigSurAreNotCompared",
                     [] {
                         // The source has a system and the target has none, which on 12.0 brings
                         // the non-bootable warning. On 10.15.7 the comparison is not made at all.
                         return with(plainCopy(), [](auto& f) {
                             f.running = MLSystemVersion(10, 15, 7);
                             f.source.system = "10.15.7";
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"AccessControlListsLeftOut",
                     [] { return with(plainCopy(), [](auto& f) { f.source.supportsACLs = true; }); },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_Copy_ACLs_Disabled]"},
        SentenceCase{
            "ImageAndPackage",
            [] { return with(repairable(), [](auto& f) { f.shouldCreateASRimage = f.shouldInstallPackage = true; }); },
            "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_AfterOpening][SV_RestorableImage]"
            "[SV_AfterJoin][SV_FinalAfterJoin][SV_Install][SV_EndAfter]"},
        SentenceCase{"ImagePackageAndScript",
                     [] {
                         // All three steps after the copy: SV_AfterJoin follows the image and
                         // SV_FinalAfterJoin stands before the last step. When the package is
                         // itself the last step, as in the case above, both joins come one after
                         // the other between image and package.
                         return with(repairable(), [](auto& f) {
                             f.shouldCreateASRimage = f.shouldInstallPackage = f.shouldInvokeSiteCustomizationScript =
                                 true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_AfterOpening][SV_RestorableImage]"
                     "[SV_AfterJoin][SV_Install][SV_FinalAfterJoin][SV_Script][SV_EndAfter]"},
        SentenceCase{"PackageAndScript",
                     [] {
                         // Without an image there is no SV_AfterJoin; the two remaining steps are
                         // joined by SV_FinalAfterJoin alone.
                         return with(repairable(), [](auto& f) {
                             f.shouldInstallPackage = f.shouldInvokeSiteCustomizationScript = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_AfterOpening][SV_Install]"
                     "[SV_FinalAfterJoin][SV_Script][SV_EndAfter]"},
        // The image of a target that is itself an image is not offered.
        SentenceCase{"NoImageOfAnImage",
                     [] {
                         return with(plainCopy(), [](auto& f) {
                             f.shouldCreateASRimage = true;
                             // This flag is what turns the image box off; the create flag above it
                             // then counts for nothing and no steps after the copy are named.
                             f.shouldMountTargetImage = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"ShutDownAfterwards",
                     [] {
                         // The action and its entry in afterSuccessTests go by the same menu tag,
                         // here 3 for shutting down; each case of this kind sets both.
                         return with(plainCopy(), [](auto& f) {
                             f.uponSuccessAction = 3;
                             f.afterSuccessTests[3] = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_Final][SV_ShutdownComputer]"},
        // Restarting from the target is not offered here: the pop-up shows "do nothing".
        SentenceCase{"RestartNotOffered",
                     [] {
                         // Tag 1 is off in the menu for a plain copy, as the TodaysSystem case
                         // below shows, so the sentence ends without SV_Final although the
                         // document asks for the action.
                         return with(plainCopy(), [](auto& f) {
                             f.uponSuccessAction = 1;
                             f.afterSuccessTests[1] = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"UnmountingTheBootVolumeNotOffered",
                     [] {
                         // The facts are those of the last case, UnmountTheTarget, plus isBoot;
                         // that one flag removes both SV_Final and the unmount piece.
                         return with(plainCopy(), [](auto& f) {
                             f.uponSuccessAction = 6;
                             f.afterSuccessTests[6] = true;
                             f.target.isBoot = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror]"},
        SentenceCase{"UnmountTheTarget",
                     [] {
                         return with(plainCopy(), [](auto& f) {
                             f.uponSuccessAction = 6;
                             f.afterSuccessTests[6] = true;
                         });
                     },
                     "[SV_Start][SV_CopyWithoutBeforeCopyWithMode]D.[SV_Mirror][SV_Final][SV_UnmountTargetVolume]"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Which options may be used -------------------------------------------------------------

struct Enables {
    // The order matters: the cases below fill these by position, and the test fills them in the
    // same order from the evaluated state. They say only whether a control may be used, not
    // whether it is on.
    bool repair, copyMode, before, acls, after, image, package;
    bool operator==(const Enables&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Enables.
// Without it a failure would print the bytes of the struct and not the named flags.
void PrintTo(const Enables& e, std::ostream* os) {
    *os << "repair " << e.repair << " mode " << e.copyMode << " before " << e.before << " acls " << e.acls << " after "
        << e.after << " image " << e.image << " package " << e.package;
}

struct EnableCase {
    const char* name;
    std::function<OptionsFacts()> facts;
    Enables enables;
};

class OptionEnables : public ::testing::TestWithParam<EnableCase> {};

TEST_P(OptionEnables, FollowTheVolumesTheSystemAndThePlan) {
    const auto s = evaluateOptions(GetParam().facts());
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ((Enables{s.repairSourcePermissions.enabled, s.copyModeEnabled, s.beforeCopyScript.enabled,
                       s.copyACLs.enabled, s.afterCopyScript.enabled, s.createImage.enabled, s.installPackage.enabled}),
              GetParam().enables);
}

// Read a row by position: PlainCopy is {false, true, true, false, true, true, false}. Repair and
// package are off because the plan lacks them, and access control lists are off because the source
// has none. In UnreadablePlan the copy mode stays on, since the run mode decides it and not the
// plan.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionEnables,
    ::testing::Values(
        EnableCase{"PlainCopy", plainCopy, {false, true, true, false, true, true, false}},
        EnableCase{"OlderSystemRepairableSource", repairable, {true, true, true, false, true, true, true}},
        EnableCase{"RepairNeedsAWritableSource",
                   [] { return with(repairable(), [](auto& f) { f.source.writable = false; }); },
                   {false, true, true, false, true, true, true}},
        EnableCase{"RepairNeedsASystemOnTheSource",
                   [] { return with(repairable(), [](auto& f) { f.source.system.reset(); }); },
                   {false, true, true, false, true, true, true}},
        EnableCase{"RepairNeedsAnOlderSourceSystem",
                   [] { return with(repairable(), [](auto& f) { f.source.system = "10.11"; }); },
                   {false, true, true, false, true, true, true}},
        EnableCase{"RepairNeedsAnOlderRunningSystem",
                   [] { return with(repairable(), [](auto& f) { f.running = MLSystemVersion(10, 11, 0); }); },
                   {false, true, true, false, true, true, true}},
        EnableCase{"ACLsOfAVolumeThatHasThem",
                   [] { return with(plainCopy(), [](auto& f) { f.source.supportsACLs = true; }); },
                   {false, true, true, true, true, true, false}},
        EnableCase{"NoACLsOfAnImage",
                   [] {
                       // Being an image wins over having access control lists: the fourth value is
                       // false here and true in the case above.
                       return with(plainCopy(), [](auto& f) {
                           f.source.supportsACLs = true;
                           f.source.isImage = true;
                       });
                   },
                   {false, true, true, false, true, true, false}},
        EnableCase{"CopyModeOnlyVolumeToVolume",
                   [] { return with(plainCopy(), [](auto& f) { f.runMode = 2; }); },
                   {false, false, true, false, true, true, false}},
        EnableCase{"RestoreHasNoCopyMode",
                   [] { return with(plainCopy(), [](auto& f) { f.runMode = 3; }); },
                   {false, false, true, false, true, true, false}},
        EnableCase{"NoImageOfAMountedImageTarget",
                   [] { return with(plainCopy(), [](auto& f) { f.shouldMountTargetImage = true; }); },
                   {false, true, true, false, true, false, false}},
        // An unreadable plan has no actions: every option it decides is off.
        EnableCase{"UnreadablePlan",
                   [] { return with(plainCopy(), [](auto& f) { f.validActions.clear(); }); },
                   {false, true, false, false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionValues, DisabledBoxesShowOffAndTheFieldsFollowTheDocument) {
    OptionsFacts f = plainCopy();
    f.validActions.clear();
    // The document asks for all three, yet each box must show off: the first two because the plan
    // has no actions, the third because the source has no access control lists.
    f.shouldInvokeBeforeCopyScript = f.shouldCreateASRimage = f.shouldCopyACLs = true;
    f.ASRimageFile = "/tmp/Backup.dmg";
    f.beforeCopyScript = "/tmp/before.sh";
    auto s = evaluateOptions(f);
    EXPECT_EQ(s.beforeCopyScript, (OptionCheckBox{false, false}));
    EXPECT_EQ(s.createImage, (OptionCheckBox{false, false}));
    EXPECT_EQ(s.copyACLs, (OptionCheckBox{false, false}));
    EXPECT_EQ(s.imageName, std::optional<std::string>(""));  // disabled: empty
    // A script's name stays visible while its box is disabled, unlike the image name above, which
    // is emptied.
    EXPECT_EQ(s.beforeScriptName, std::optional<std::string>("/tmp/before.sh"));
    // Starts again from the base, which brings the plan's actions back and clears every flag set
    // above.
    f = plainCopy();
    f.shouldInvokeBeforeCopyScript = f.shouldCreateASRimage = true;
    f.source.supportsACLs = true;
    f.ASRimageFile = "/tmp/Backup.dmg";
    s = evaluateOptions(f);
    EXPECT_EQ(s.beforeCopyScript, (OptionCheckBox{true, true}));
    EXPECT_EQ(s.createImage, (OptionCheckBox{true, true}));
    // Enabled but not checked: the source now has access control lists, while shouldCopyACLs was
    // not set again after the facts were replaced.
    EXPECT_EQ(s.copyACLs, (OptionCheckBox{true, false}));
    EXPECT_EQ(s.imageName, std::optional<std::string>("/tmp/Backup.dmg"));
}

struct MenuCase {
    const char* name;
    std::function<OptionsFacts()> facts;
    // The index is the tag of the menu item. Tags 1 and 2 change together in the cases below, tag
    // 6 is the unmount, and the others stay on throughout.
    std::array<bool, 7> enabled;  // by tag
};
class UponSuccessItems : public ::testing::TestWithParam<MenuCase> {};

TEST_P(UponSuccessItems, RestartAndUnmountOnlyWhereTheyCanWork) {
    EXPECT_EQ(evaluateOptions(GetParam().facts()).uponSuccessItemEnabled, GetParam().enabled);
}

// The one base on which every item is on: the running system is before 10.11 and the source has a
// system to start from. The plan is still that of plainCopy, so these items do not need the repair
// action.
OptionsFacts olderSystemCopy() {
    return with(plainCopy(), [](auto& f) {
        f.running = MLSystemVersion(10, 10, 0);
        f.source.system = "10.10";
    });
}

// Most cases take one condition away from olderSystemCopy, whose row is all true. A target with an
// image path loses tags 1 and 2 but can still be unmounted; a target that is an image file loses
// tag 6 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, UponSuccessItems,
    ::testing::Values(MenuCase{"TodaysSystem", plainCopy, {true, false, false, true, true, true, true}},
                      MenuCase{
                          "OlderSystemWithASystemToStart", olderSystemCopy, {true, true, true, true, true, true, true}},
                      MenuCase{"NoSystemOnTheSource",
                               [] { return with(olderSystemCopy(), [](auto& f) { f.source.system.reset(); }); },
                               {true, false, false, true, true, true, true}},
                      MenuCase{"AnImageSourceHasOne",
                               [] {
                                   // The source's system is removed, yet tags 1 and 2 stay on: an
                                   // image source counts as having one. The case above removes the
                                   // system without making it an image and loses both.
                                   return with(olderSystemCopy(), [](auto& f) {
                                       f.source.system.reset();
                                       f.source.isImage = true;
                                   });
                               },
                               {true, true, true, true, true, true, true}},
                      MenuCase{"AMountedImageTarget",
                               [] { return with(olderSystemCopy(), [](auto& f) { f.target.hasImagePath = true; }); },
                               {true, false, false, true, true, true, true}},
                      MenuCase{"AnUpgrade",
                               [] { return with(olderSystemCopy(), [](auto& f) { f.runMode = 4; }); },
                               {true, false, false, true, true, true, true}},
                      MenuCase{"AnImageFileTarget",
                               [] { return with(olderSystemCopy(), [](auto& f) { f.target.isImage = true; }); },
                               {true, false, false, true, true, true, false}},
                      MenuCase{"TheBootVolume",
                               [] { return with(plainCopy(), [](auto& f) { f.target.isBoot = true; }); },
                               {true, false, false, true, true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The controller on a real document ----------------------------------------------------

TEST(OptionsPlan, TheBundlesBuildPlanOffersItsOwnActionsAndAMissingPlanNone) {
    FreshApplication fresh;
    auto build = platform::Bundle::main().pathForResource("Build", "plist", "Transcripts");
    ASSERT_TRUE(build);
    // The comparison includes the order. The list is the same as the one in plainCopy(), so a
    // change to the bundle's plan needs both to be updated.
    EXPECT_EQ(validActionsOfPlan(build->string()),
              (std::vector<std::string>{"shouldInvokeBeforeCopyScript", "shouldEraseTarget",
                                        "shouldInvokeSiteCustomizationScript", "shouldCreateASRimage",
                                        "shouldUnmountTargetVolume", "shouldShutdownComputer", "shouldSleepComputer"}));
    mltest::TempDir dir("mlui-options-plan");
    // The elements are left unclosed, so the file exists but cannot be parsed. Like a missing file
    // or no path at all, it must give an empty list, and an exception would fail the test.
    mltest::writeFile(dir / "broken.plist", "<plist><dict><key>PhaseList</key>");
    EXPECT_TRUE(validActionsOfPlan((dir / "broken.plist").string()).empty());
    EXPECT_TRUE(validActionsOfPlan((dir / "missing.plist").string()).empty());
    EXPECT_TRUE(validActionsOfPlan(std::nullopt).empty());
}

// A controller bound to a new document, and the panels it asks for.
struct BoundOptions {
    // Declared first so that the application is set up before the document and the controller are
    // made, and is destroyed after them.
    FreshApplication fresh;
    std::shared_ptr<MLSessionSettings> doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    OptionsViewController options;
    std::vector<FilePanelRequest> panels;
    // One answer for each panel, taken from the front. When none is left the panel counts as
    // cancelled, so a test that sets no answers cancels everything.
    std::vector<std::optional<FilePanelResult>> answers;
    BoundOptions() {
        // The handler captures this object, so a BoundOptions must stay where it was built. It
        // records the request before answering, and tests can therefore check what was asked even
        // when the answer is a cancel.
        options.beginFilePanel = [this](const FilePanelRequest& r,
                                        std::function<void(std::optional<FilePanelResult>)> done) {
            panels.push_back(r);
            std::optional<FilePanelResult> a;
            if (!answers.empty()) {
                a = answers.front();
                answers.erase(answers.begin());
            }
            // The answer is given before the handler returns, so a test can check the document
            // right after the call that opened the panel, with no event loop to run.
            done(a);
        };
        // The controller takes its document from this notification, not from its constructor. It
        // has to exist before the post, and the first check in the chooser test below confirms
        // that it took this document.
        platform::NotificationCenter::defaultCenter().post(MLDocumentController::kSettingsLoadNotification, nullptr,
                                                           doc);
    }
};

TEST(OptionsChoosers, SwitchingAScriptOnWithoutAFileAsksForOneAndCancellingTurnsItOffAgain) {
    BoundOptions b;
    ASSERT_EQ(b.options.settings(), b.doc);
    // No answers are queued, so this panel is cancelled: the box asks for a file because the
    // document has no path, then goes back to off.
    b.options.setShouldRunBeforeCopyScript(true);
    ASSERT_EQ(b.panels.size(), 1u);
    EXPECT_FALSE(b.panels[0].save);
    EXPECT_TRUE(b.panels[0].fileTypes.empty());
    EXPECT_FALSE(b.doc->shouldInvokeBeforeCopyScript());

    // Chosen: the path is taken and the box is on; switching again asks nothing.
    b.answers = {FilePanelResult{"/opt/scripts", "before.sh"}};
    // The same switch with an answer waiting. Folder and name are joined to
    // "/opt/scripts/before.sh"; the file's name has no bearing on which of the two scripts it
    // becomes.
    b.options.setShouldRunAfterCopyScript(true);
    EXPECT_EQ(b.doc->siteCustomizationScript(), "/opt/scripts/before.sh");
    EXPECT_TRUE(b.doc->shouldInvokeSiteCustomizationScript());
    b.options.setShouldRunAfterCopyScript(false);
    b.options.setShouldRunAfterCopyScript(true);
    // One panel from the cancelled switch and one from the chosen file. Turning the box off kept
    // the path, so turning it on again had no reason to ask.
    EXPECT_EQ(b.panels.size(), 2u);
    // Cancelling with a path keeps it; the chooser starts where the file is.
    b.options.chooseAfterCopyScript();
    // The answers are used up, so this third panel is cancelled. Asking through the chooser opens
    // a panel even though a path is already set, unlike the switch.
    ASSERT_EQ(b.panels.size(), 3u);
    EXPECT_EQ(b.panels[2].directory, "/opt/scripts");
    EXPECT_EQ(b.panels[2].fileName, "before.sh");
    EXPECT_EQ(b.doc->siteCustomizationScript(), "/opt/scripts/before.sh");
    EXPECT_TRUE(b.doc->shouldInvokeSiteCustomizationScript());
}

TEST(OptionsChoosers, AnImageFileChosenLeavesTheImageBoxAsItWas) {
    BoundOptions b;
    b.answers = {FilePanelResult{"/srv", "Weekly.dmg"}};
    // The chooser sets only the path. A save panel is used because the image need not exist yet,
    // and the box stays off until it is switched on itself.
    b.options.chooseASRimageName();
    ASSERT_EQ(b.panels.size(), 1u);
    EXPECT_TRUE(b.panels[0].save);
    EXPECT_EQ(b.panels[0].fileTypes, std::vector<std::string>{"dmg"});
    EXPECT_EQ(b.doc->ASRimageFile(), "/srv/Weekly.dmg");
    EXPECT_FALSE(b.doc->shouldCreateASRimage());
}

TEST(OptionsChoosers, AChosenPackageIsTakenAfterTheNonBootVolumeAlert) {
    BoundOptions b;
    // Set here so that the alert does not depend on the setting's default.
    MLAppSettings::sharedSettings().setShouldAlertUnsupportedInstall(true);
    b.answers = {FilePanelResult{"/srv/pkgs", "Tools.pkg"}};
    // Switching the box on with no package set opens the panel, as for the scripts; the answer
    // queued above gives the path.
    b.options.setSeedPackageNameCB(true);
    ASSERT_EQ(b.panels.size(), 1u);
    EXPECT_EQ(b.panels[0].fileTypes, std::vector<std::string>{"pkg"});
    EXPECT_FALSE(b.panels[0].canChooseDirectories);
    EXPECT_EQ(b.doc->installerPackage(), "/srv/pkgs/Tools.pkg");
    EXPECT_TRUE(b.doc->shouldInstallPackage());
    // The alert only informs: it has a single OK button, and the package is in the document and
    // its box on when it has been shown.
    ASSERT_EQ(b.fresh.presenter.shown().size(), 1u);
    const auto& alert = b.fresh.presenter.shown()[0].request;
    EXPECT_EQ(alert.style, AlertStyle::Critical);
    EXPECT_EQ(alert.messageText, "Installing a package onto a non-boot volume is not supported by Apple.");
    // The text names the package by its file name alone, Tools.pkg, without the folder it was
    // chosen from.
    EXPECT_EQ(alert.informativeText,
              "Apple only supports installing packages onto a boot volume and recommends that you reboot from the "
              "target volume before installing Tools.pkg.");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
}

TEST(OptionsSummary, EveryChangeOfTheDocumentSendsTheSentenceToTheSummary) {
    BoundOptions b;
    std::vector<std::string> received;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        OptionsViewController::kSummaryTextUpdateNotification, nullptr, [&](const platform::Notification& n) {
            // The pointer form of any_cast gives null for another type, so a notification without
            // a string is passed over and does not throw.
            if (auto* t = std::any_cast<std::string>(&n.object)) received.push_back(*t);
        });
    b.doc->setCopyMode(2);
    // Changing the copy mode is followed by an explicit publish, and the controller answers that
    // with a new sentence of its own.
    b.doc->publishSettingsChangedNotification();
    // Queued: it comes on the next turn of the main queue.
    EXPECT_TRUE(received.empty());
    // An assertion and not an expectation, because back() below must not be called on an empty
    // vector.
    ASSERT_TRUE(runUntil([&] { return !received.empty(); }, 2s));
    // No volumes yet: the sentence asks for both.
    EXPECT_EQ(received.back(), localizedString("SV_NeitherDrive"));
    // The controller keeps the sentence it last sent, so a view that asks later gets the same text
    // as the observers.
    EXPECT_EQ(b.options.summaryText(), received.back());
    // With no volumes chosen the description is a single space, not an empty string.
    EXPECT_EQ(b.options.copyModeDescription(), " ");
    // The observer refers to a local vector, so it must be gone before that vector is destroyed; a
    // later notification would otherwise write into dead memory.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
