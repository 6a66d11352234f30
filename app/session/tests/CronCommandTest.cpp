// The scheduled-copy command as the shell runs it from a crontab line: MLUtil
// answers "-i" with success, so the controller never starts from cron; when
// the first command fails, the controller gets the package's file URL whole.
#include "app/session/cron/MLCronJob.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "platform/Bundle.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {
namespace fs = std::filesystem;

// What cron hands the shell: "\%" stands for a literal percent sign.
std::string asCronRunsIt(std::string command) {
    for (size_t p; (p = command.find("\\%")) != std::string::npos;) command.erase(p, 1);
    return command;
}

TEST(CronCommand, MLUtilAnswersAndTheControllerGetsTheURLOnlyWhenItFails) {
    mlsessiontest::PrivateHome home;
    // A data folder whose path holds a blank, an exclamation mark and a quote.
    fs::path data = home.path() / "odd data!'s";
    fs::create_directories(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    MLAppSettings::resetSharedForTesting();
    auto& app = MLAppSettings::sharedSettings();
    fs::create_directories(app.pathToScheduledCopies());
    fs::path record = home.path() / "controller-args";
    fs::path controller = home.path() / "controller.sh";
    mltest::writeFile(controller, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
    fs::permissions(controller, fs::perms(0755));
    fs::create_symlink(platform::Bundle::main().helpersPath() / "MLUtil", app.linkPathForMLUtil());
    fs::create_symlink(controller, app.linkPathForAutomatedCopyHelper());

    std::string command = MLSessionSettings::scheduledJobCommandForSettings("/elsewhere/Night Copy.mlsp");
    MLCronJob job = MLCronJob::cronJobWithCommand(command);
    EXPECT_TRUE(job.isOwnScheduleLine());
    EXPECT_EQ(job.name(), "Night Copy");
    EXPECT_EQ(job.pathToSettings(), app.pathToScheduledCopies() + "/Night Copy.mlsp");

    EXPECT_EQ(mltest::run({(platform::Bundle::main().helpersPath() / "MLUtil").string(), "-i"}).status, 0);
    auto r = mltest::run({"/bin/sh", "-c", asCronRunsIt(command)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(record));

    fs::remove(app.linkPathForMLUtil());
    fs::create_symlink("/bin/false", app.linkPathForMLUtil());
    r = mltest::run({"/bin/sh", "-c", asCronRunsIt(command)});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(record));
    std::string arg = mltest::readFile(record);
    EXPECT_TRUE(arg.starts_with("file://")) << arg;
    EXPECT_TRUE(arg.ends_with("/Scheduled%20Copies/Night%20Copy.mlsp\n")) << arg;
    EXPECT_EQ(arg.find(' '), std::string::npos);
    MLAppSettings::resetSharedForTesting();
}

}  // namespace
