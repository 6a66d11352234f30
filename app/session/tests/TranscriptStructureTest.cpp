// The plan structure read from and written to its property list.
#include "app/session/runs/MLTranscript.h"

#include <gtest/gtest.h>

using namespace platform::plist;

namespace {

// One phase with two actions covers optional keys both ways: StatusViewClass is present in one
// action and absent in the other, parseMethod likewise for the two commands, and one command list
// is empty.
Value smallPlan() {
    return Dict{
        {"Type", "Build"},
        {"CompatibleOS", Array{"12.0"}},
        {"PhaseList",
         Array{Dict{{"Phase", "PreparationPhase"},
                    {"ActionList",
                     Array{Dict{{"Action", ""},
                                {"infoMsg", "copyFiles"},
                                {"StatusViewClass", "MLCopyStatusView"},
                                {"CommandList", Array{Dict{{"command", "echo 'one'"}, {"infoMsg", "first"}},
                                                      Dict{{"command", "MLCopy \\(target.mountPath)"},
                                                           {"infoMsg", "copy"},
                                                           {"parseMethod", "PLXclone:"}}}}},
                           Dict{{"Action", "shouldEraseTarget"}, {"infoMsg", "erase"}, {"CommandList", Array{}}}}}}}}};
}

TEST(TranscriptStructure, ReadsEveryLevelAndWritesItBack) {
    auto t = MLTranscript::fromPlist(smallPlan());
    ASSERT_TRUE(t) << t.error().localizedDescription;
    EXPECT_EQ(t->type, "Build");
    ASSERT_TRUE(t->compatibleOS);
    EXPECT_EQ(*t->compatibleOS, std::vector<std::string>{"12.0"});
    ASSERT_EQ(t->phaseList.size(), 1u);
    const auto& phase = t->phaseList[0];
    EXPECT_EQ(phase.phase, "PreparationPhase");
    ASSERT_EQ(phase.actionList.size(), 2u);
    // An empty Action string must come back as a present but empty value, since preparation keeps
    // such an action and drops one with no Action key.
    EXPECT_EQ(phase.actionList[0].action, std::optional<std::string>(""));
    EXPECT_EQ(phase.actionList[0].infoMsg, "copyFiles");
    EXPECT_EQ(phase.actionList[0].statusViewClass, std::optional<std::string>("MLCopyStatusView"));
    ASSERT_EQ(phase.actionList[0].commandList.size(), 2u);
    EXPECT_FALSE(phase.actionList[0].commandList[0].parseMethod);
    EXPECT_EQ(phase.actionList[0].commandList[1].command, "MLCopy \\(target.mountPath)");
    EXPECT_EQ(phase.actionList[0].commandList[1].parseMethod, std::optional<std::string>("PLXclone:"));
    EXPECT_EQ(phase.actionList[1].action, std::optional<std::string>("shouldEraseTarget"));
    // An empty list is valid structure, unlike a missing CommandList. It is preparation that drops
    // an action with nothing to run.
    EXPECT_TRUE(phase.actionList[1].commandList.empty());
    // Comparing the whole list also shows that absent optional keys are not written out as empty
    // values.
    EXPECT_EQ(t->toPlist(), smallPlan());
}

TEST(TranscriptStructure, PreparedActionTextsTravelAsAnArray) {
    MLTranscript t;
    t.type = "Image";
    TranscriptAction a;
    a.action = "";
    // These are the four texts of a prepared action. They must keep their order through the
    // property list, because activeText() picks the one at index 1.
    a.infoTexts = {"pending", "active", "complete", "error"};
    a.commandList.push_back({"true", "nothing", std::nullopt});
    t.phaseList.push_back({"1. Preparing", {a}});
    auto back = MLTranscript::fromPlist(t.toPlist());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->phaseList[0].actionList[0].infoTexts, a.infoTexts);
    EXPECT_EQ(back->phaseList[0].actionList[0].activeText(), "active");
    // The field was not set above, so it must stay absent and not return as an empty list.
    EXPECT_FALSE(back->compatibleOS);
}

// The cases break the plan at different levels, from the root down to the text of a command. Each
// must fail as a whole, with the same domain and code, instead of giving a partial plan.
TEST(TranscriptStructure, BrokenPlansAreRefused) {
    struct Case {
        const char* what;
        Value plan;
    };
    // Being present is not enough: the number 3 as a command is refused. CompatibleOS may be left
    // out, but when it is there it must be an array.
    const Case cases[] = {
        {"not a dictionary", Array{}},
        {"no phase list", Dict{{"Type", "Build"}}},
        {"phase without actions", Dict{{"PhaseList", Array{Dict{{"Phase", "P"}}}}}},
        {"action without commands",
         Dict{{"PhaseList", Array{Dict{{"Phase", "P"}, {"ActionList", Array{Dict{{"Action", ""}}}}}}}}},
        {"command without text",
         Dict{{"PhaseList", Array{Dict{{"Phase", "P"},
                                       {"ActionList", Array{Dict{{"Action", ""},
                                                                 {"CommandList", Array{Dict{{"infoMsg", "x"}}}}}}}}}}}},
        {"command text of another type",
         Dict{{"PhaseList", Array{Dict{{"Phase", "P"},
                                       {"ActionList",
                                        Array{Dict{{"Action", ""}, {"CommandList", Array{Dict{{"command", 3}}}}}}}}}}}},
        {"CompatibleOS not an array", Dict{{"CompatibleOS", "12.0"}, {"PhaseList", Array{}}}},
    };
    for (const auto& c : cases) {
        auto t = MLTranscript::fromPlist(c.plan);
        // This has to end the test on failure, because the checks below read the error, which
        // exists only after a refusal.
        ASSERT_FALSE(t) << c.what;
        EXPECT_EQ(t.error().domain, "MLTranscript") << c.what;
        EXPECT_EQ(t.error().code, 1) << c.what;
    }
}

}  // namespace
