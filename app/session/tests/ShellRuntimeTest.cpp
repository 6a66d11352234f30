// The shell runtime every plan command sources, and the privileged shim's
// fixed table of named operations.
#include "app/session/MLTranscriptPreparation.h"
#include "foundation/MLPathUtilities.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
std::string contents() { return std::string(ML_BUNDLE_DIR) + "/Contents"; }
mltest::CommandResult inRuntime(const std::string& command)
{
    std::string prefix =
        ". " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(MLTranscriptPreparation::runtimePath()) + "; ";
    return mltest::run({"/bin/bash", "-c", prefix + command});
}
}  // namespace

TEST(ShellRuntime, FixedEnvironmentStrictModeAndHelpers)
{
    auto r = inRuntime("printf '%s\\n' \"$PATH\"; umask");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, contents() + "/Platform/bin:/usr/sbin:/usr/bin:/sbin:/bin\n0022\n");
    EXPECT_EQ(inRuntime("command -v diskutil").out, contents() + "/Platform/bin/diskutil\n");
    struct Case {
        std::string command;
        int status;
        std::string err;
    };
    const std::vector<Case> cases{
        {"echo $NO_SUCH_VARIABLE_HERE", 1, ""},
        {"false | cat; echo not reached", 1, ""},
        {"false; echo not reached", 1, ""},
        {"ml_fail 'It went wrong'", 1, "It went wrong\n"},
        {"ml_give_to_user 'x' '0' /tmp", 1, "Invalid user or group id: x:0\n"},
        {"ml_run_script '/nonexistent/script.sh'", 1, "The script /nonexistent/script.sh does not exist\n"},
        {"ml_power reboot", 1, "Unknown power action reboot\n"},
        // A writable image takes the copy itself: nothing is staged or converted.
        {"ml_image_stage '/nonexistent/a.sparseimage' 'x' 'n' '/nonexistent/t' '/nonexistent/m'", 0, ""},
        {"ml_image_finish '/nonexistent/a.sparseimage' '/nonexistent/t' '/nonexistent/m' bogus", 0, ""},
        {"ml_image_stage '/nonexistent/a.dmg' '12x' 'n' '/nonexistent/t' '/nonexistent/m'", 1, "Invalid image size: 12x\n"},
        {"ml_image_finish '/nonexistent/a.dmg' '/nonexistent/t' '/nonexistent/m' UDRO extra", 1,
         "Unknown image format: UDRO extra\n"},
        {"ml_image_finish '/nonexistent/a.dmg' '/nonexistent/t' '/nonexistent/m' MLASRimage.Format", 1,
         "Unknown image format: MLASRimage.Format\n"},
    };
    for (const auto& c : cases) {
        auto x = inRuntime(c.command);
        EXPECT_EQ(x.status, c.status) << c.command;
        if (!c.err.empty()) EXPECT_EQ(x.err, c.err) << c.command;
        EXPECT_EQ(x.out.find("not reached"), std::string::npos) << c.command;
    }
    // A script of the user's gets its arguments as separate words, executable or not.
    mltest::TempDir dir("mlruntime");
    mltest::writeFile(dir.path() / "s.sh", "printf '[%s]' \"$@\"\n");
    auto s = inRuntime("ml_run_script " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters((dir.path() / "s.sh").string()) +
                       " 'a b' \"it's\"");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "[a b][it's]");
}

TEST(ShellShim, RunsOnlyItsNamedOperations)
{
    const std::string shim = contents() + "/Resources/.bashshim";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases{
        {{}, 64},
        {{"reset_tcc_daemon"}, 0},
        {{"reset_tcc_daemon", "extra"}, 64},
        {{"/bin/sh", "-c", "touch /tmp/x"}, 64},
        {{"rm", "-rf", "/tmp/nothing"}, 64},
        {{"convert_volume_to_apfs"}, 64},
        {{"convert_volume_to_apfs", "../../dev/sda"}, 64},
        {{"convert_volume_to_apfs", "loop0; reboot"}, 64},
        {{"convert_volume_to_apfs", "nosuchdisk99"}, 64},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{shim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    }
}
