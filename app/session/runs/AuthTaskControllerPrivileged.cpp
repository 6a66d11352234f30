// One-shot commands run as root through the authorization stand-in, and the
// switch between the locked and the unlocked agent.
#include "app/session/runs/AuthTaskController.h"

#include "foundation/Log.h"
#include "platform/AllowedUsers.h"
#include "platform/Bundle.h"
#include "platform/SystemPaths.h"
#include "platform/base/Posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace {

const Log& log() {
    static const Log l = LogFactory::utility("AuthTaskController");
    return l;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Runs one privileged step to its end; a failure (refused, not started, or a
// non-zero status) is logged with `what` as "<what>: status, text - domain".
bool privilegedStep(platform::Authorization& authorization, const std::string& program,
                    const std::vector<std::string>& arguments, const char* what) {
    auto r = authorization.run(program, arguments);
    std::optional<MLError> error;
    if (!r)
        error = r.error();
    else if (!r->status.succeeded()) {
        std::string text = r->err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        error = MLError(platform::kPOSIXErrorDomain, r->status.shellStatus(), text);
    }
    if (!error) return true;
    log().error(fmt::format("{}: {}, {} - {}\n", what, error->code, error->localizedDescription, error->domain));
    return false;
}

}  // namespace

bool AuthTaskController::setFileOwnerAndModeUsingPrivilegedOperation(uid_t owner, mode_t mode,
                                                                     const std::filesystem::path& file) {
    if (!preAuthorize()) return false;
    if (!privilegedStep(authorization_, platform::toolPath("chown").string(),
                        {fmt::format("{}", owner), "--", file.string()}, "Error setting owner"))
        return false;
    return privilegedStep(authorization_, platform::toolPath("chmod").string(),
                          {fmt::format("{:o}", mode), "--", file.string()}, "Error setting mode");
}

bool AuthTaskController::toggleSUID() {
    const std::filesystem::path agent = agentPath();
    const bool unlocked = isSUID();
    const uid_t user = ::getuid();
    const std::filesystem::path list = platform::allowedUsersFile();
    auto writeList = [&](const std::vector<std::string>& users) {
        auto written = authorization_.installFile(list.string(), platform::allowedUsersText(users));
        if (written) return true;
        log().error(fmt::format("Error writing the allowed-users list: {}, {} - {}\n", written.error().code,
                                written.error().localizedDescription, written.error().domain));
        return false;
    };
    // The agent changes its own file, as root: by path, a file the user put
    // in its place (or a link) would be made setuid root instead.
    auto agentStep = [&](const char* word, const char* what) {
        return privilegedStep(authorization_, agent.string(), {word, agent.string()}, what);
    };
    // What the agent checks again as root: a file that is not root's own is
    // not run as root at all to unlock it, as it could be any program of the
    // user's; nobody is asked for rights for it either.
    struct stat st {};
    if (!unlocked && (::lstat(agent.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
                      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        log().error(fmt::format("Not unlocking {}: it is not a regular file that root owns and only root may write\n",
                                agent.string()));
        return false;
    }
    if (!preAuthorize()) return false;
    // A right is taken away before the agent changes and given only after
    // it has: a step that fails halfway never leaves a user more than before.
    if (unlocked) {
        const auto users = platform::readAllowedUsers(list);
        const auto rest = platform::withUserRemoved(users, user);
        if (rest != users && !writeList(rest)) return false;
        return agentStep("lock", "Error locking the agent");
    }
    if (!agentStep("unlock", "Error unlocking the agent")) return false;
    const auto users = platform::readAllowedUsers(list);
    const auto more = platform::withUserAllowed(users, user);
    return more == users || writeList(more);
}

void AuthTaskController::executeBashScriptWithPrivilege(const std::optional<std::string>& scriptPath,
                                                        const std::vector<std::string>& arguments,
                                                        PrivilegedCompletion completion) {
    std::map<std::string, std::string> result{{"Command", scriptPath.value_or("nil")},
                                              {"Arguments", arguments.empty() ? "nil" : joined(arguments)}};
    auto refused = [&] {
        MLError e("Authorization", 126, "The request for administrator rights was refused.", result);
        if (!completion) return;
        if (platform::dispatch::isMainThread())
            completion(e, std::nullopt);
        else
            platform::dispatch::Queue::main().sync([&] { completion(e, std::nullopt); });
    };
    if (!preAuthorize()) {
        refused();
        return;
    }
    // bash, not /bin/sh: the scripts (the bundle's shim among them) are bash
    // scripts, and a POSIX shell such as dash stops at their first bash word.
    std::vector<std::string> args{"--noprofile", "--norc"};
    if (scriptPath) args.push_back(*scriptPath);
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto r = authorization_.run("/bin/bash", args);
    if (!r) {
        if (r.error().domain == "Authorization") {
            refused();
            return;
        }
        log().error(fmt::format("Error spawning privileged bash command: {}, {} - {}\n", r.error().code,
                                r.error().localizedDescription, r.error().domain));
        if (completion)
            completion(MLError("NSOSStatusErrorDomain", 0, r.error().localizedDescription, result), std::nullopt);
        return;
    }
    std::optional<MLError> error;
    int status = r->status.shellStatus();
    if (status != 0) {
        result["CommandLog"] = r->out;
        error = MLError(platform::kPOSIXErrorDomain, status,
                        fmt::format("The privileged command ended with status {}.", status), result);
        log().default_(
            fmt::format("Privileged bash command failed with termination code: {}, {}\n", status, error->describe()));
    }
    if (completion) completion(error, r->out);
}

void AuthTaskController::executeBashCommandWithPrivilege(const std::string& command,
                                                         const std::vector<std::string>& arguments,
                                                         PrivilegedCompletion completion) {
    auto shim = platform::Bundle::main().pathForResource(".bashshim");
    std::vector<std::string> args{command};
    args.insert(args.end(), arguments.begin(), arguments.end());
    if (!shim) {
        log().error("The shell shim .bashshim is missing from the bundle");
        if (completion)
            completion(MLError(platform::kPOSIXErrorDomain, ENOENT, "The shell shim is missing.",
                               {{"Command", "nil"}, {"Arguments", joined(args)}}),
                       std::nullopt);
        return;
    }
    executeBashScriptWithPrivilege(shim->string(), args, std::move(completion));
}
