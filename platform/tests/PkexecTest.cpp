// pkexec and polkit for real, for a user who is not root: the agent's action
// (from the bundle's policy template) is taken for exactly the program it
// names, anything else falls to pkexec's own action, and the program gets no
// descriptor above 2 (which is why spawning through pkexec refuses to keep
// any). Runs in a private namespace with its own bus and polkitd.
#include "platform/Authorization.h"
#include "tests/support/PrivatePolkit.h"
#include "tests/support/TestSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string agentPolicy(const fs::path& program) {
    std::string text =
        mltest::readFile(fs::path(ML_SOURCE_DIR) / "resources" / "polkit" / "com.fennik.Mirrorlark.agent.policy.in");
    const std::string marker = "@ML_AGENT_PATH@";
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, marker.size(), program.string());
    return text;
}

TEST(Pkexec, TheAgentActionCoversItsProgramAloneAndPassesNoExtraDescriptors) {
    if (auto why = mltest::PrivatePolkit::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    mltest::PrivatePolkit polkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user == 'mlpkcarol' && action.id == 'com.fennik.Mirrorlark.agent') return polkit.Result.YES;\n"
        "  return polkit.Result.NO;\n"
        "});\n");
    fs::path probe = polkit.dir() / "probe";
    mltest::writeFile(probe, "#!/bin/sh\nid -u\n[ -e /proc/self/fd/7 ] && echo fd7 || echo nofd7\n");
    ::chmod(probe.c_str(), 0755);
    polkit.addAction(platform::kAuthorizationAction, agentPolicy(probe));

    auto r = polkit.run(
        "useradd -M -s /bin/sh mlpkcarol\n"
        "runuser -u mlpkcarol -- /usr/bin/pkexec \"$1\" 7</dev/null; echo \"status $?\"\n"
        "runuser -u mlpkcarol -- /usr/bin/pkexec /usr/bin/id -u; echo \"status $?\"\n",
        {probe.string()});
    EXPECT_EQ(r.out, "0\nnofd7\nstatus 0\nstatus " + std::to_string(platform::kPkexecNotAuthorized) + "\n")
        << r.err << polkit.daemonLog();
}

}  // namespace
