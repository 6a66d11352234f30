// The summary view's lock in a process of its own, so that tests can click it
// as a user who is not root. Started as Contents/MacOS/Mirrorlark of a bundle,
// it uses that bundle's MLAgent and strings.
//   LockClient show | click
// "show" prints the lock as the summary view shows it: "locked" or
// "unlocked", then the text beside it. "click" clicks the lock first and
// waits until it has turned and its text has changed.
#include "app/session/headless/HeadlessDefaults.h"
#include "app/ui/controllers/SummaryViewController.h"
#include "platform/RunLoop.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    installHeadlessDefaults();
    const std::string verb = argv[1];
    try {
        SummaryViewController summary;
        summary.awakeFromNib();
        if (verb == "click") {
            const std::string before = summary.lockText();
            summary.preAuthorize();
            // The lock turns a moment after the click, its text a quarter second later.
            platform::RunLoop::main().runFor(std::chrono::milliseconds(700));
            if (summary.lockText() == before) std::puts("text unchanged");
        } else if (verb != "show") {
            return 64;
        }
        std::printf("%s %s\n", summary.lockButton().isLocked() ? "locked" : "unlocked",
                    summary.lockButton().image().c_str());
        std::printf("%s\n", summary.lockText().c_str());
    } catch (const std::exception& e) {
        std::printf("EXCEPTION %s\n", e.what());
    }
    std::fflush(stdout);
    return 0;
}
