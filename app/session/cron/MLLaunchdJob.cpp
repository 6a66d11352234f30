/*
 * Edits launch agent property lists and loads them into launchd through the launchctl tool. A job
 * holds the dictionary read from its file and derives its file path from the label, which saving,
 * loading and unloading all use. The controller passes launchctl that path, not the dictionary, so
 * changes made with the setters have to be saved before a load can see them. Whether a job is
 * loaded is judged from the output of "launchctl list", not from the result of the load command.
 */
#include "app/session/cron/MLLaunchdJob.h"

#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/SystemPaths.h"
#include "platform/Task.h"

#include <sys/stat.h>

#include <cassert>
#include <filesystem>

namespace {
namespace fs = std::filesystem;
using platform::plist::Value;

const Log& log() {
    static const Log l = LogFactory::utility("MLLaunchdJobController");
    return l;
}
}  // namespace

// The directory is remembered even if the file cannot be read or holds no dictionary; in that case
// configuration_ keeps its initial value and no error is reported.
MLLaunchdJob::MLLaunchdJob(const std::string& path) {
    directoryPath_ = fs::path(path).parent_path().string();
    auto v = platform::plist::readFile(path);
    if (v && v->isDict()) configuration_ = std::move(*v);
}

// A missing key and a value of another type look the same to the caller: both give no value. The
// other getters follow this rule for their own type.
std::optional<std::string> MLLaunchdJob::label() const {
    const Value* v = configuration_.find("Label");
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::optional<std::string> MLLaunchdJob::version() const {
    const Value* v = configuration_.find("CFBundleVersion");
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::optional<std::vector<std::string>> MLLaunchdJob::programArguments() const {
    const Value* v = configuration_.find("ProgramArguments");
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->asArray()) out.push_back(e.asString());
    return out;
}

std::optional<std::string> MLLaunchdJob::limitLoadToSessionType() const {
    const Value* v = configuration_.find("LimitLoadToSessionType");
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

void MLLaunchdJob::setProgramArguments(const std::vector<std::string>& args) {
    platform::plist::Array a;
    for (const auto& s : args) a.push_back(Value(s));
    configuration_.set("ProgramArguments", std::move(a));
}

void MLLaunchdJob::setLimitLoadToSessionType(const std::string& type) {
    configuration_.set("LimitLoadToSessionType", type);
}
void MLLaunchdJob::setDisabled(bool disabled) { configuration_.set("Disabled", disabled); }

// The file name comes from the label, not from the path given to the constructor: a job read from
// "/a/x.plist" with the label "com.b" has the path "/a/com.b.plist". A label containing a slash is
// refused since it could lead out of the directory; without a usable label there is no path, and
// the job can be neither saved nor loaded.
std::optional<std::string> MLLaunchdJob::path() const {
    auto l = label();
    if (!l || l->empty() || l->find('/') != std::string::npos || *l == "." || *l == ".." || directoryPath_.empty())
        return std::nullopt;
    return (fs::path(directoryPath_) / (*l + ".plist")).string();
}

bool MLLaunchdJob::save() const {
    auto p = path();
    if (!p) return false;
    auto r = platform::plist::writeFile(*p, configuration_, platform::plist::Format::XML, 0644);
    if (!r) {
        log().error("Unable to save the launch agent " + *p + ": " + r.error().localizedDescription);
        return false;
    }
    // chmod is not subject to the umask, so the file ends up with exactly 0644. If it fails the
    // result is false although the file has been written.
    return ::chmod(p->c_str(), 0644) == 0;
}

bool MLLaunchdJob::load() const { return MLLaunchdJobController::sharedJobController().loadJob(this); }

MLLaunchdJobController& MLLaunchdJobController::sharedJobController() {
    static MLLaunchdJobController c;
    return c;
}

std::string MLLaunchdJobController::pathToUserLaunchAgents() { return platform::folders::launchAgents().string(); }
std::string MLLaunchdJobController::pathToUserLibraryDirectory() {
    return platform::folders::launchAgents().parent_path().string();
}

// Returns standard output only. An empty string can mean no output or a tool that did not start,
// and the exit status is not looked at, so callers learn about success by other means. Error
// messages go to the program's own standard error and do not mix with the listing.
std::string MLLaunchdJobController::execLaunchctlWithArguments(const std::vector<std::string>& args) {
    platform::Task t(platform::toolPath("launchctl").string(), args);
    t.setStandardError(platform::Task::Stream::Inherit);
    auto r = t.run();
    if (!r) return {};
    return r->out;
}

bool MLLaunchdJobController::jobWithLabelIsLoaded(const std::optional<std::string>& label) {
    // An empty label would leave a needle of just a newline, which could match a line unrelated to
    // the job.
    if (!label || label->empty()) return false;
    std::string out = execLaunchctlWithArguments({"list"});
    // The label is the last column of a listing line: it must stand there whole.
    std::string needle = *label + "\n";
    // The newline in the needle fixes the label's end and the character before it fixes its start.
    // In "-\t0\tcom.a.b\n" the label "a.b" is found after a '.', which is refused, and the search
    // goes on one character later; "com.a.b" follows a tab and counts.
    for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1))
        if (p == 0 || out[p - 1] == '\t' || out[p - 1] == ' ' || out[p - 1] == '\n') return true;
    return false;
}

// Builds the part shared by load and unload: "unload" with session "Aqua", no domain and disabled
// false gives {"unload", "-S", "Aqua"}. The callers append the path last, after the options.
std::vector<std::string> MLLaunchdJobController::argsForCommand(const std::string& command,
                                                                const std::optional<std::string>& domain,
                                                                const std::optional<std::string>& session,
                                                                bool disabled) {
    std::vector<std::string> a{command};
    if (domain) {
        a.push_back("-D");
        a.push_back(*domain);
    }
    if (session) {
        a.push_back("-S");
        a.push_back(*session);
    }
    if (disabled) a.push_back("-w");
    return a;
}

std::string MLLaunchdJobController::loadJobAtPath(const std::string& path, bool disabled, bool force,
                                                  const std::optional<std::string>& sessionType,
                                                  const std::optional<std::string>& domain) {
    auto a = argsForCommand("load", domain, sessionType, disabled);
    if (force) a.push_back("-F");
    a.push_back("-w");
    a.push_back(path);
    return execLaunchctlWithArguments(a);
}

std::string MLLaunchdJobController::unloadJobAtPath(const std::string& path, bool disabled,
                                                    const std::optional<std::string>& sessionType,
                                                    const std::optional<std::string>& domain) {
    auto a = argsForCommand("unload", domain, sessionType, disabled);
    a.push_back(path);
    return execLaunchctlWithArguments(a);
}

// Loads from the file at the job's path. The label is looked up again at the end because the
// launchctl output does not tell whether the load worked; the result is true only if launchd then
// lists the job.
bool MLLaunchdJobController::loadJob(const MLLaunchdJob* job) {
    if (!job) return false;
    auto label = job->label();
    auto path = job->path();
    if (!path) return false;
    // A job under this label must go first, since launchctl load does not replace one that is
    // already loaded and the old definition would stay in force.
    if (jobWithLabelIsLoaded(label)) unloadJob(*job);
    loadJobAtPath(*path, false, false, job->limitLoadToSessionType(), std::nullopt);
    return jobWithLabelIsLoaded(label);
}

// Does nothing for a job that is not loaded or has no path, and reports neither. The path and
// session type are those the job object has now, not those it was loaded with.
void MLLaunchdJobController::unloadJob(const MLLaunchdJob& job) {
    if (!jobWithLabelIsLoaded(job.label())) return;
    auto path = job.path();
    if (!path) return;
    unloadJobAtPath(*path, false, job.limitLoadToSessionType(), std::nullopt);
}
