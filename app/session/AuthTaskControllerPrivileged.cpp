// One-shot commands run as root through the authorization stand-in.
#include "app/session/AuthTaskController.h"

#include "foundation/Log.h"
#include "platform/Bundle.h"

#include <fmt/format.h>

namespace {

const Log& log()
{
    // The logger is built on the first call and then shared, since a function-local static is
    // initialized once even when threads race to it.
    static const Log l = LogFactory::utility("AuthTaskController");
    return l;
}

// Joins with single spaces for error details only; nothing is quoted, so {"a b", "c"} and {"a", "b
// c"} read the same.
std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

// Asks for authorization first, then runs /bin/sh and waits for its result. A refusal and a failed
// start deliver an error without output, a nonzero status an error with output, and status 0 the
// output alone.
void AuthTaskController::executeBashScriptWithPrivilege(const std::optional<std::string>& scriptPath,
                                                        const std::vector<std::string>& arguments,
                                                        PrivilegedCompletion completion)
{
    std::map<std::string, std::string> result{{"Command", scriptPath.value_or("nil")},
                                              {"Arguments", arguments.empty() ? "nil" : joined(arguments)}};
    // Captures locals by reference, so it may run only inside this call. The sync hop keeps those
    // locals alive until the completion has returned; on the main thread the completion is called
    // directly, as waiting there for the main queue would block forever.
    auto refused = [&] {
        MLError e("Authorization", 126, "The request for administrator rights was refused.", result);
        if (!completion) return;
        if (platform::dispatch::isMainThread()) completion(e, std::nullopt);
        else platform::dispatch::Queue::main().sync([&] { completion(e, std::nullopt); });
    };
    if (!preAuthorize()) {
        refused();
        return;
    }
    std::vector<std::string> args;
    // Without a script path the first argument takes its place as the first operand of the shell.
    if (scriptPath) args.push_back(*scriptPath);
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto r = authorization_.run("/bin/sh", args);
    if (!r) {
        // A refusal can also arrive from the run itself; its domain tells it from a failure to
        // start the command.
        if (r.error().domain == "Authorization") {
            refused();
            return;
        }
        log().error(fmt::format("Error spawning privileged bash command: {}, {} - {}\n", r.error().code,
                                r.error().localizedDescription, r.error().domain));
        if (completion) completion(MLError("NSOSStatusErrorDomain", 0, r.error().localizedDescription, result), std::nullopt);
        return;
    }
    std::optional<MLError> error;
    int status = r->status.shellStatus();
    if (status != 0) {
        // Must precede the construction of the error, which receives this dictionary as its
        // details.
        result["CommandLog"] = r->out;
        error = MLError("NSPOSIXErrorDomain", status, fmt::format("The privileged command ended with status {}.", status),
                        result);
        log().default_(fmt::format("Privileged bash command failed with termination code: {}, {}\n", status,
                                   error->describe()));
    }
    if (completion) completion(error, r->out);
}

// Runs the bundled shim as the script and passes the command as its first argument: "ls" with
// {"-l"} becomes /bin/sh, shim path, ls, -l. Error details therefore show the shim under "Command"
// and the real command under "Arguments".
void AuthTaskController::executeBashCommandWithPrivilege(const std::string& command,
                                                         const std::vector<std::string>& arguments,
                                                         PrivilegedCompletion completion)
{
    auto shim = platform::Bundle::main().pathForResource(".bashshim");
    std::vector<std::string> args{command};
    args.insert(args.end(), arguments.begin(), arguments.end());
    if (!shim) {
        log().error("The shell shim .bashshim is missing from the bundle");
        if (completion)
            completion(MLError("NSPOSIXErrorDomain", ENOENT, "The shell shim is missing.",
                               {{"Command", "nil"}, {"Arguments", joined(args)}}),
                       std::nullopt);
        return;
    }
    executeBashScriptWithPrivilege(shim->string(), args, std::move(completion));
}
