/*
 * Reads live process information to recognise applications and to find the one that started the
 * caller's process group. The search takes the group's members, picks the head, and looks up that
 * member's parent by process id; the genuineness check then works on the id stored in the object.
 * Processes can end or change group between two reads, so the member list tolerates such changes.
 * The static list functions throw KernelProcArgsError, while parentApplication and isLegitimate
 * catch it and answer none or false.
 */
#include "foundation/RunningApplication.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "foundation/Log.h"
#include "foundation/Utf8.h"
#include "platform/Bundle.h"
#include "platform/CodeCheck.h"
#include "platform/Config.h"
#include "platform/Processes.h"
#include "platform/base/Posix.h"

namespace fs = std::filesystem;
using Kind = KernelProcArgsError::Kind;

namespace {

const Log& log() {
    static const Log l = LogFactory::utility("NSRunningApplicationExtensions");
    return l;
}

// KernelProcArgsError is given an errno value here. A code from another error domain is not one,
// so EIO takes its place.
std::int32_t errnoOf(const MLError& e) {
    return e.domain == platform::kPOSIXErrorDomain ? static_cast<std::int32_t>(e.code) : EIO;
}

// Swift's printed form of a list of texts: ["a", "b"].
std::string printed(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Quotes and backslashes get a backslash in front, so an argument's own quote cannot be
        // taken for the end of the item: a"b is printed as "a\"b".
        for (char c : list[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The start time is kept so that the oldest member can be chosen when the group's leader has
// ended.
struct Member {
    pid_t pid;
    pid_t parent;
    unsigned long long startTicks;
};

// Every member of the group with its parent, by rising pid; empty for a group
// without members.
std::vector<Member> groupMembers(pid_t pgid) {
    auto pids = platform::Processes::groupMembers(pgid);
    if (!pids) {
        // ESRCH means that no process belongs to the group, which is a valid answer here and not
        // an error.
        if (pids.error().code == ESRCH) return {};
        throw KernelProcArgsError(Kind::procGroupBuffError, errnoOf(pids.error()));
    }
    std::vector<Member> members;
    for (pid_t p : *pids) {
        auto st = platform::Processes::stat(p);
        if (!st) {
            if (st.error().code == ESRCH) continue;  // ended since the list was read
            throw KernelProcArgsError(Kind::procGroupListError, errnoOf(st.error()));
        }
        if (st->processGroup != pgid) continue;  // moved to another group meanwhile
        members.push_back({p, st->parent, st->startTicks});
    }
    return members;
}

}  // namespace

RunningApplication RunningApplication::currentApplication() {
    pid_t self = ::getpid();
    // A command-line tool usually fails this lookup, so the code below builds the object directly.
    // It then takes the enclosing bundle, if there is one, even though this executable is not the
    // bundle's main one.
    if (auto app = runningApplicationWithProcessIdentifier(self)) return *app;
    fs::path exe = platform::Bundle::runningExecutable();
    auto bundle = platform::Bundle::bundlePathForExecutable(exe);
    std::string identifier = bundle ? platform::Bundle(*bundle).bundleIdentifier() : std::string();
    return RunningApplication(self, exe, bundle.value_or(fs::path()), identifier);
}

// Lying inside a bundle is not enough: a helper next to the main executable fails the first test
// and is accepted only if the configuration lists it as a trusted parent.
std::optional<RunningApplication> RunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
    auto exe = platform::Processes::executablePath(pid);
    if (!exe) return std::nullopt;
    if (auto bundlePath = platform::Bundle::bundlePathForExecutable(*exe)) {
        platform::Bundle bundle(*bundlePath);
        std::error_code ec;
        // fs::equivalent asks whether both paths lead to the same file, so a symbolic link or
        // another spelling still matches. With the error code passed, a missing file gives false
        // and no exception.
        if (bundle.isValid() && fs::equivalent(bundle.executablePath(), *exe, ec))
            return RunningApplication(pid, *exe, *bundlePath, bundle.bundleIdentifier());
    }
    for (const fs::path& trusted : platform::Config::shared().trustedParents()) {
        std::error_code ec;
        if (fs::equivalent(trusted, *exe, ec)) return RunningApplication(pid, *exe, fs::path(), std::string());
    }
    return std::nullopt;
}

std::vector<std::string> RunningApplication::argumentsForProcessIdentifier(pid_t pid) {
    // sysconf returns -1 without touching errno when a limit is indefinite. Clearing errno first
    // tells that case, reported as EINVAL, from a real failure.
    errno = 0;
    long argMax = ::sysconf(_SC_ARG_MAX);
    if (argMax <= 0) throw KernelProcArgsError(Kind::argMaxError, errno ? errno : EINVAL);

    auto argv = platform::Processes::arguments(pid);
    if (!argv) throw KernelProcArgsError(Kind::procArgsError, errnoOf(argv.error()));
    // A kernel thread or a zombie has no argument area.
    if (argv->empty()) throw KernelProcArgsError(Kind::invalidCountError);
    auto exe = platform::Processes::executablePath(pid);
    if (!exe) throw KernelProcArgsError(Kind::procArgsError, errnoOf(exe.error()));
    auto env = platform::Processes::environmentStrings(pid);
    if (!env) throw KernelProcArgsError(Kind::procArgsError, errnoOf(env.error()));

    std::vector<std::string> area;
    area.reserve(1 + argv->size() + env->size());
    // The executable path must come first, because processArguments removes the front piece.
    area.push_back(exe->string());
    area.insert(area.end(), argv->begin(), argv->end());
    area.insert(area.end(), env->begin(), env->end());

    std::vector<std::string> out;
    for (auto& piece : area) {
        // One piece that is not UTF-8 fails the whole call, even if it is only an environment
        // string.
        if (!Utf8::isValid(piece)) throw KernelProcArgsError(Kind::decodeError);
        // Dropping empty pieces shifts later positions: the arguments "ls", "", "-l" come out as
        // "ls", "-l" after the executable path. An index into the result is therefore not an argv
        // index.
        if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
}

std::vector<std::string> RunningApplication::processArguments(pid_t pid) {
    std::vector<std::string> all = argumentsForProcessIdentifier(pid);
    if (!all.empty()) all.erase(all.begin());
    return all;
}

// Parents are not merged. If member 100 has parent 1, and members 101 and 102 have parent 100, the
// result is 1, 100, 100.
std::vector<pid_t> RunningApplication::processesInGroup(pid_t pgid) {
    std::vector<pid_t> parents;
    for (const Member& m : groupMembers(pgid)) parents.push_back(m.parent);
    return parents;
}

std::optional<RunningApplication> RunningApplication::parentApplication() const {
    pid_t group = ::getpgrp();
    std::vector<Member> members;
    try {
        members = groupMembers(group);
    } catch (const KernelProcArgsError& e) {
        log().error(fmt::format("Unable to get processes for progress group {} due to {}", group, e.description()));
        return std::nullopt;
    }
    // With at least one member, the search below finds an element, so head can be dereferenced.
    if (members.empty()) return std::nullopt;

    // The group's leader, whose parent started the group (the agent's parent is
    // the application); when the leader has ended, the oldest member left.
    auto head = std::find_if(members.begin(), members.end(), [group](const Member& m) { return m.pid == group; });
    if (head == members.end())
        head = std::min_element(members.begin(), members.end(), [](const Member& a, const Member& b) {
            // Equal start times are settled by the lower pid, which makes the choice definite.
            // Members 205 and 210, both started at tick 500, give 205; a member 220 started at
            // tick 480 would win over both.
            return a.startTicks != b.startTicks ? a.startTicks < b.startTicks : a.pid < b.pid;
        });
    pid_t parent = head->parent;

    if (auto app = runningApplicationWithProcessIdentifier(parent)) return app;
    log().error(fmt::format("Unable to instantiate NSRunningApplication instance for pid {}", parent));
    // This only adds detail to the log. If the arguments cannot be read either, the answer is
    // still none.
    try {
        log().error("Kernel info: " + printed(processArguments(parent)));
    } catch (const KernelProcArgsError& e) {
        log().error(fmt::format("Unable to get processes for progress group {} due to {}", group, e.description()));
    }
    return std::nullopt;
}

bool RunningApplication::isLegitimate() const {
    // The check runs anew on every call; no earlier verdict is kept.
    auto checked = platform::CodeCheck::check(pid_);
    if (checked) return true;

    const MLError& e = checked.error();
    // The domain tells a failed verification from a process that could not be examined. Only the
    // first goes on to the catalogue below; the second returns at once.
    if (e.domain == "NSOSStatusErrorDomain") {
        log().error(fmt::format(
            "SecCodeCheckValidity failed with status code: {} while verifying signature for pid {}.", e.code, pid_));
        log().error("SecCodeCheckValidity failed with error " + e.describe());
    } else {
        // The process could not be found or read.
        log().error(fmt::format("SecCodeCopyGuestWithAttributes failed with status code {}.", e.code));
        return false;
    }

    pid_t group = ::getpgrp();
    std::vector<pid_t> entries;
    try {
        entries = processesInGroup(group);
    } catch (const KernelProcArgsError&) {
        // The verdict is already false, so a failure here only cuts the logging short.
        return false;
    }
    log().error(
        fmt::format("Cataloging {} processes in process group {} for pid {}", entries.size(), group, ::getpid()));
    for (pid_t entry : entries) {
        // Stays empty when the entry's arguments cannot be read, for instance because it has
        // ended; the entry is still logged and the loop goes on.
        std::string first;
        try {
            auto args = argumentsForProcessIdentifier(entry);
            if (!args.empty()) first = args.front();
        } catch (const KernelProcArgsError&) {}
        log().error(fmt::format(">entry {} {}", entry, first));
    }
    return false;
}
