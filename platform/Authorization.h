#pragma once
// Running a program as root on behalf of the user: directly when this process
// already runs as root, otherwise through pkexec, whose polkit action
// "com.fennik.Mirrorlark.agent" (auth_admin_keep) asks for an administrator
// once and keeps the answer for a while. A refused or cancelled request is a
// failure, never a success.
//
//   platform::Authorization auth;
//   if (!auth.preAuthorize()) ...                         // asks now, when needed
//   auto pid = auth.spawn("/path/MLAgent", {}, {in, out, err}, {extraFd});
//   auto r = auth.run("/bin/sh", {"script", "arg"});      // to its end, output collected
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/MLError.h"
#include "platform/Task.h"

namespace platform {

inline constexpr const char* kAuthorizationAction = "com.fennik.Mirrorlark.agent";
// The exit statuses pkexec gives when the user was not authorized or
// dismissed the dialog.
inline constexpr int kPkexecNotAuthorized = 126;
inline constexpr int kPkexecDismissed = 127;

class Authorization {
public:
    // Descriptors the privileged program gets as 0, 1 and 2 (-1: /dev/null).
    struct StandardDescriptors {
        int in = -1, out = -1, err = -1;
    };

    Authorization() = default;

    // True when this process runs with root rights (nothing needs asking).
    static bool isRoot();
    // The pkexec program ("/usr/bin/pkexec"); a test seam through the platform
    // configuration key "PkexecPath" for processes that are not setuid.
    static std::string pkexecPath();

    // Obtains the right: at once as root, else by asking polkit through pkexec
    // (running /bin/true). False when refused, cancelled or pkexec is missing.
    bool preAuthorize();
    bool isAuthorized() const { return authorized_; }
    // Forgets the right (the next privileged start asks again).
    void free() { authorized_ = false; }

    // Starts `program` as root and returns at once with the started process:
    // the program itself when root, else pkexec, which becomes the program.
    // The descriptors in `keepOpen` stay open in the program under their own
    // numbers; every other descriptor of this process is closed there.
    // Errors: NSPOSIXErrorDomain with the errno of the failed start.
    std::expected<pid_t, MLError> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                        StandardDescriptors std, const std::vector<int>& keepOpen);

    // Starts argv[0] with the rest as arguments as the user this process runs
    // as (for a program that is setuid root itself), with the descriptors as
    // for spawn(). Async-signal-safe in the child; the broken-pipe signal gets
    // its default action back there.
    static std::expected<pid_t, MLError> spawnProcess(const std::vector<std::string>& argv, StandardDescriptors std,
                                                      const std::vector<int>& keepOpen);

    // Runs `program` as root to its end, collecting its output and error
    // separately. A refused authorization is an error (domain
    // "Authorization", code 126 or 127), as is a failed start.
    std::expected<TaskResult, MLError> run(const std::string& program, const std::vector<std::string>& arguments,
                                           std::optional<std::string> input = {});

private:
    bool authorized_ = false;
};

}  // namespace platform
