#pragma once
// The command line of mlautomatedcopycontroller: run settings packages,
// pre-authorize the keychain items of encrypted volumes, or mount disks.
#include <string>
#include <vector>

namespace automatedcopy {

// The whole program: `arguments` from argument 0 on; gives the exit status.
int controllerMain(const std::vector<std::string>& arguments);

// Runs each settings argument in order (the power assertion held meanwhile);
// the exit status.
int runScheduledCopies(const std::vector<std::string>& settingsArguments);

// Whether the package's source and target volumes are both there and mountable.
bool volumesArePresent(const std::string& settingsArgument);

// The session bus for this user: the one the environment names, else the
// user's bus in the runtime folder (where cron and the triggers run without
// the desktop's environment).
void adoptUserSessionBus();

}  // namespace automatedcopy
