#pragma once
// A private polkit for tests of pkexec and pkcheck: a script runs as root in a
// mount namespace of its own with its own system D-Bus daemon and polkitd.
// There /etc is an overlay on a tmpfs (users the script adds with useradd and
// files it writes under /etc vanish with the namespace), /run/dbus is a fresh
// tmpfs, and polkitd reads only the given JavaScript rules and the given
// actions beside the system's own pkexec action. Nothing of the machine
// changes, so tests may run it in parallel. Needs root.
//
//   mltest::PrivatePolkit polkit("polkit.addRule(function(a, s) { ... });");
//   polkit.addAction("com.example.policy", policyXml);
//   auto r = polkit.run("useradd -M alice; runuser -u alice -- pkexec /usr/bin/id -u");
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace mltest {

class PrivatePolkit {
public:
    explicit PrivatePolkit(const std::string& rules);

    // Why a private polkit cannot run here (a tool missing, no mount
    // namespaces, not root); empty when it can.
    static std::string unavailableReason();

    // An action file `name` (without ".policy") with the XML `text`.
    void addAction(const std::string& name, const std::string& text);

    // Runs `script` with /bin/sh -c (arguments as $1...) once both daemons
    // answer; its output and status come back. The daemons' own error output
    // is in daemonLog() afterwards.
    CommandResult run(const std::string& script, const std::vector<std::string>& arguments = {});
    std::string daemonLog() const;

    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_{"mlpolkit"};
};

}  // namespace mltest
