#pragma once
// Running a program as root on behalf of the user: directly when this process
// already runs as root, otherwise through pkexec, whose polkit action
// "com.fennik.Mirrorlark.agent" (auth_admin_keep) asks for an administrator
// once and keeps the answer for a while. A refused or cancelled request is a
// failure, never a success. pkexec hands the program only descriptors 0 to 2
// and a cleaned environment, whatever its caller has open.
//
//   platform::Authorization auth;
//   if (!auth.preAuthorize()) ...                         // asks now, when needed
//   auto pid = auth.spawn("/path/MLAgent", {}, {in, out, err}, {extraFd});
//   auto r = auth.run("/bin/sh", {"script", "arg"});      // to its end, output collected
//   auth.installFile("/etc/mirrorlark/allowed-users", "alice\n");
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/Task.h"
#include "platform/base/MLError.h"

namespace platform {

inline constexpr const char* kAuthorizationAction = "com.fennik.Mirrorlark.agent";
// The exit statuses pkexec gives when the user dismissed the dialog or was not
// authorized (127 also covers its own errors, such as a missing program).
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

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
    // The polkit checker ("/usr/bin/pkcheck"; the key "PkcheckPath" likewise).
    static std::string pkcheckPath();

    // The command line that runs `program` with `arguments` as root: as given
    // when root, else behind pkexec.
    static std::vector<std::string> privilegedCommandLine(const std::string& program,
                                                          const std::vector<std::string>& arguments);
    // The pkcheck command line that asks polkit for the action on behalf of
    // this process (identified by pid, start time and uid), letting it ask the
    // user; what polkit grants is kept for this process, and pkexec started
    // from it is granted without asking again.
    static std::vector<std::string> preAuthorizationCommandLine();

    // Obtains the right: at once as root, else by asking polkit (pkcheck) for
    // the action. False when refused, cancelled, or pkexec or pkcheck is missing.
    bool preAuthorize();
    bool isAuthorized() const { return authorized_; }
    // Forgets the right (the next privileged start asks again).
    void free() { authorized_ = false; }

    // Starts `program` as root and returns at once with the started process:
    // the program itself when root, else pkexec, which becomes the program.
    // The descriptors in `keepOpen` stay open in the program under their own
    // numbers; every other descriptor of this process is closed there.
    // pkexec cannot pass descriptors above 2 on, so behind it any in `keepOpen`
    // is refused (EBADF) rather than leaving the program numbers that name
    // nothing or something else.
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

    // Writes `content` as root to `path`, atomically (a temporary file beside
    // it, renamed over it): the result is a regular file owned by root, mode
    // 0644; a missing folder is made (mode 0755). The path reaches the shell
    // that does it only as a positional parameter, never as command text.
    // Errors as for run(); a failed write is an NSPOSIXErrorDomain error with
    // the shell's status and its error text.
    std::expected<void, MLError> installFile(const std::string& path, const std::string& content);

private:
    bool authorized_ = false;
};

}  // namespace platform
