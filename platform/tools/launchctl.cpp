// launchctl: "list", "load" and "unload" of per-user launch agents, done with
// systemd user units in $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user)
// and "systemctl --user". A job becomes a service unit named after its label,
// plus a timer unit when it starts at intervals (StartInterval) or at calendar
// times (StartCalendarInterval); KeepAlive becomes Restart=always; a timed job
// gets KillMode=process so that the programs it starts outlive its own run.
//
//   launchctl list                       "PID\tStatus\tLabel" lines of the loaded jobs
//   launchctl load [-w] [-F] [-S type] [-D domain] path...
//   launchctl unload [-w] [-S type] [-D domain] path...
//
// Where no user manager runs, a job that starts at intervals or at calendar
// times is installed as lines of the user's crontab instead (see
// LaunchAgentCron.h), and "list" and "unload" know those lines as well. Every
// other job fails there with a message saying that no user manager runs.
#include "platform/Folders.h"
#include "platform/LaunchAgentCron.h"
#include "platform/Plist.h"
#include "platform/SystemPaths.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"
#include "platform/tools/Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::plist::Value;

constexpr const char* kMarker = "X-MirrorlarkLaunchAgent=";

fs::path unitFolder() { return platform::folders::configHome() / "systemd" / "user"; }

struct Systemctl {
    bool ok = false;
    std::string out, why;  // why: what systemctl said when it failed
};

void reportNoManager(const std::string& verb, const std::string& why) {
    std::fprintf(stderr,
                 "launchctl: the systemd user manager of this user did not do it (is a user session "
                 "running?): systemctl --user %s: %s\n",
                 verb.c_str(), why.c_str());
}

// One "systemctl --user ..." run; a failure is reported with what systemctl
// said unless the caller reports it itself.
Systemctl systemctl(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> argv{"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Task t("systemctl", argv);
    auto r = t.run();
    if (!r) {
        Systemctl failed{false, {}, "systemctl could not be started: " + r.error().localizedDescription};
        if (!quiet) std::fprintf(stderr, "launchctl: %s\n", failed.why.c_str());
        return failed;
    }
    if (!r->status.succeeded()) {
        std::string why = r->err.empty() ? r->out : r->err;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        if (!quiet) reportNoManager(args.empty() ? "" : args[0], why);
        return {false, r->out, why};
    }
    return {true, r->out, {}};
}

// Whether a user manager answers at all: a failed reload where one answers is
// that manager's error, not a reason to go to cron.
bool userManagerRuns() { return systemctl({"show", "--property=Version"}, true).ok; }

// The user's crontab through the crontab program: "crontab -l" and "crontab -".
struct Crontab {
    bool ok = false;  // false: crontab is missing or failed; nothing may be written then
    std::string text, why;
};

Crontab readCrontab() {
    auto r = platform::Task::run({platform::toolPath("crontab").string(), "-l"});
    if (!r) return {false, {}, "crontab could not be started: " + r.error().localizedDescription};
    // "no crontab for USER" is the one failure that means an empty crontab.
    if (r->status.exited && r->status.exitCode == 1 && r->out.empty() && r->err.starts_with("no crontab for "))
        return {true, {}, {}};
    if (!r->status.succeeded()) {
        std::string why = r->err;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return {false, {}, "crontab -l failed: " + why};
    }
    return {true, r->out, {}};
}

bool writeCrontab(const std::string& text) {
    auto r = platform::Task::run({platform::toolPath("crontab").string(), "-"}, text);
    if (r && r->status.succeeded()) return true;
    std::fprintf(stderr, "launchctl: crontab - failed: %s\n",
                 r ? (r->err.empty() ? "no reason given" : r->err.c_str()) : r.error().localizedDescription.c_str());
    return false;
}

// A value as a unit file takes it, with systemd's specifiers taken literally.
// None for a text with a control character: a newline would start a line of
// its own (a key the job never had), a carriage return would too.
std::optional<std::string> unitValue(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '%') out += '%';
        out += static_cast<char>(c);
    }
    return out;
}

// One quoted word of an ExecStart line, variables taken literally as well.
// The closing quote also keeps a comment from ending in a backslash, which
// would join the next line to it.
std::optional<std::string> unitWord(const std::string& s) {
    auto value = unitValue(s);
    if (!value) return std::nullopt;
    std::string out = "\"";
    for (char c : *value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

std::string two(int64_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
    return b;
}

std::optional<std::string> calendarLine(const Value& d) {
    if (!d.isDict()) return std::nullopt;
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    auto field = [&](const char* key, int lo, int hi) -> std::optional<std::string> {
        const Value* v = d.find(key);
        if (!v) return std::string("*");
        if (!v->isInteger() || v->asInt() < lo || v->asInt() > hi) return std::nullopt;
        return two(v->asInt());
    };
    auto minute = field("Minute", 0, 59), hour = field("Hour", 0, 23), day = field("Day", 1, 31),
         month = field("Month", 1, 12);
    if (!minute || !hour || !day || !month) return std::nullopt;
    std::string line;
    if (const Value* w = d.find("Weekday")) {
        if (!w->isInteger() || w->asInt() < 0 || w->asInt() > 7) return std::nullopt;
        line = std::string(kDays[w->asInt()]) + " ";
    }
    return line + "*-" + *month + "-" + *day + " " + *hour + ":" + *minute + ":00";
}

struct Job {
    std::string label;
    fs::path plistPath;
    std::string service, timer;        // unit texts; timer empty when the job has no time trigger
    std::vector<std::string> command;  // program and arguments
    Value configuration;
    bool keepAlive = false;
};

std::optional<Job> jobFromPlist(const fs::path& path) {
    auto v = platform::plist::readFile(path);
    if (!v || !v->isDict()) {
        std::fprintf(stderr, "launchctl: no plist was returned for: %s\n", path.c_str());
        return std::nullopt;
    }
    auto where = unitWord(path.string());
    if (!where) {
        std::fprintf(stderr, "launchctl: %s: the path of the job's file holds a control character\n", path.c_str());
        return std::nullopt;
    }
    Job job;
    job.plistPath = path;
    job.label = v->getString("Label");
    if (!platform::launchagentcron::validLabel(job.label)) {
        std::fprintf(stderr, "launchctl: %s: the job's label is missing or cannot name a unit\n", path.c_str());
        return std::nullopt;
    }
    std::vector<std::string> args;
    if (const Value* a = v->find("ProgramArguments"); a && a->isArray())
        for (const auto& e : a->asArray()) args.push_back(e.asString());
    if (const Value* p = v->find("Program"); p && p->isString()) {
        if (args.empty())
            args.push_back(p->asString());
        else
            args[0] = p->asString();
    }
    if (args.empty() || !args[0].starts_with("/")) {
        std::fprintf(stderr, "launchctl: %s: the job names no program by absolute path\n", path.c_str());
        return std::nullopt;
    }
    std::string exec;
    for (const auto& a : args) {
        auto w = unitWord(a);
        if (!w) {
            std::fprintf(stderr, "launchctl: %s: a program argument holds a control character\n", path.c_str());
            return std::nullopt;
        }
        exec += (exec.empty() ? "" : " ") + *w;
    }

    bool runAtLoad = v->getBool("RunAtLoad", false);
    const Value* keepAlive = v->find("KeepAlive");
    bool keep = keepAlive && (keepAlive->isDict() || keepAlive->boolOr(false));
    job.command = args;
    job.configuration = *v;
    job.keepAlive = keep;
    std::vector<std::string> timerLines;
    if (const Value* i = v->find("StartInterval"); i && i->isInteger() && i->asInt() > 0) {
        std::string n = std::to_string(i->asInt());
        timerLines.push_back("OnActiveSec=" + (runAtLoad ? std::string("0") : n));
        timerLines.push_back("OnUnitActiveSec=" + n);
    }
    if (const Value* c = v->find("StartCalendarInterval")) {
        std::vector<Value> entries = c->isArray() ? c->asArray() : std::vector<Value>{*c};
        for (const auto& e : entries) {
            auto line = calendarLine(e);
            if (!line) {
                std::fprintf(stderr, "launchctl: %s: a StartCalendarInterval entry cannot be read\n", path.c_str());
                return std::nullopt;
            }
            timerLines.push_back("OnCalendar=" + *line);
        }
        if (runAtLoad && !v->find("StartInterval")) timerLines.push_back("OnActiveSec=0");
    }

    std::string marker = std::string(kMarker) + job.label + "\n";
    const std::string comment = "# Launch agent " + *where + ", loaded by launchctl\n";
    job.service = comment + "[Unit]\nDescription=" + job.label + "\n" + marker +
                  "\n[Service]\nType=simple\nExecStart=" + exec + "\n";
    if (keep) job.service += "Restart=always\nRestartSec=10\n";
    if (!timerLines.empty()) {
        job.service += "KillMode=process\n";
        job.timer =
            comment + "[Unit]\nDescription=" + job.label + " (timer)\n" + marker + "\n[Timer]\nAccuracySec=1s\n";
        for (const auto& l : timerLines) job.timer += l + "\n";
        job.timer += "\n[Install]\nWantedBy=timers.target\n";
    } else {
        job.service += "\n[Install]\nWantedBy=default.target\n";
    }
    return job;
}

bool writeUnit(const fs::path& p, const std::string& text) {
    return platform::writeFileAtomically(p, text, {.mode = 0644, .keepOwner = false}).has_value();
}

// Labels of the units this tool wrote, by unit file name.
std::map<std::string, std::vector<std::string>> ourUnits() {
    std::map<std::string, std::vector<std::string>> labels;  // label → unit names
    std::error_code ec;
    for (fs::directory_iterator it(unitFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        auto text = platform::readFile(it->path());
        if (!text) continue;
        for (const std::string& line : platform::splitLines(*text))
            if (line.starts_with(kMarker)) {
                labels[line.substr(std::strlen(kMarker))].push_back(it->path().filename().string());
                break;
            }
    }
    return labels;
}

struct Options {
    bool write = false, force = false;
    std::vector<std::string> paths;
};

std::optional<Options> parse(const std::vector<std::string>& args, bool load) {
    Options o;
    for (size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-w")
            o.write = true;
        else if (a == "-F" && load)
            o.force = true;
        else if ((a == "-S" || a == "-D") && i + 1 < args.size())
            ++i;  // one user session, one domain here
        else if (a.starts_with("-"))
            return std::nullopt;
        else
            o.paths.push_back(a);
    }
    if (o.paths.empty()) return std::nullopt;
    return o;
}

// Where no user manager runs: the job's lines replace those it had in the
// user's crontab.
bool loadIntoCrontab(const Job& job) {
    namespace cron = platform::launchagentcron;
    const fs::path flock = platform::toolPath("flock");
    if (::access(flock.c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "launchctl: %s: no systemd user manager runs, and flock is missing to run the job "
                     "from cron\n",
                     job.label.c_str());
        return false;
    }
    const fs::path locks = platform::folders::stateHome() / "Mirrorlark" / "LaunchAgents";
    if (auto r = platform::folders::ensureFolder(locks, 0700); !r) {
        std::fprintf(stderr, "launchctl: %s: %s\n", locks.c_str(), r.error().localizedDescription.c_str());
        return false;
    }
    auto lines = cron::cronLines(job.configuration, job.label, job.command, flock.string(),
                                 (locks / (job.label + ".lock")).string());
    if (!lines) {
        std::fprintf(stderr, "launchctl: %s: %s\n", job.plistPath.c_str(), lines.error().c_str());
        return false;
    }
    Crontab tab = readCrontab();
    if (!tab.ok) {
        std::fprintf(stderr, "launchctl: %s: no systemd user manager runs, and the crontab cannot be read: %s\n",
                     job.label.c_str(), tab.why.c_str());
        return false;
    }
    return writeCrontab(cron::withJobLines(tab.text, job.label, *lines));
}

int load(const Options& o) {
    int status = 0;
    for (const auto& p : o.paths) {
        auto v = platform::plist::readFile(p);
        if (v && v->getBool("Disabled", false) && !o.write && !o.force) {
            std::fprintf(stderr, "launchctl: %s: the job is disabled\n", p.c_str());
            continue;
        }
        auto job = jobFromPlist(p);
        if (!job) {
            status = 1;
            continue;
        }
        if (auto r = platform::folders::ensureFolder(unitFolder(), 0755); !r) {
            std::fprintf(stderr, "launchctl: %s: %s\n", unitFolder().c_str(), r.error().localizedDescription.c_str());
            return 1;
        }
        fs::path service = unitFolder() / (job->label + ".service");
        fs::path timer = unitFolder() / (job->label + ".timer");
        std::error_code ec;
        if (!writeUnit(service, job->service) || (!job->timer.empty() && !writeUnit(timer, job->timer))) {
            std::fprintf(stderr, "launchctl: unable to write the units of %s in %s\n", job->label.c_str(),
                         unitFolder().c_str());
            fs::remove(service, ec);
            fs::remove(timer, ec);
            status = 1;
            continue;
        }
        if (job->timer.empty()) fs::remove(timer, ec);
        if (auto reload = systemctl({"daemon-reload"}, true); !reload.ok) {
            fs::remove(service, ec);
            fs::remove(timer, ec);
            // cron starts programs at times, nothing else: it can neither keep
            // a program alive nor start one at login.
            if (!job->timer.empty() && !job->keepAlive && !userManagerRuns()) {
                if (!loadIntoCrontab(*job)) status = 1;
                continue;
            }
            reportNoManager("daemon-reload", reload.why);
            return 1;
        }
        std::string unit = job->label + (job->timer.empty() ? ".service" : ".timer");
        if (!systemctl({"enable", "--now", unit}).ok) status = 1;
    }
    return status;
}

int unload(const Options& o) {
    namespace cron = platform::launchagentcron;
    int status = 0;
    auto units = ourUnits();
    Crontab tab = readCrontab();
    for (const auto& p : o.paths) {
        auto v = platform::plist::readFile(p);
        std::string label = v && v->isDict() ? v->getString("Label") : std::string();
        if (!cron::validLabel(label)) {
            std::fprintf(stderr, "launchctl: %s: no job label\n", p.c_str());
            status = 1;
            continue;
        }
        auto it = units.find(label);
        std::vector<std::string> inCrontab = tab.ok ? cron::labelsIn(tab.text) : std::vector<std::string>{};
        bool crontabHasIt = std::find(inCrontab.begin(), inCrontab.end(), label) != inCrontab.end();
        if (it == units.end() && !crontabHasIt) {
            std::fprintf(stderr, "launchctl: %s: could not find the job %s\n", p.c_str(), label.c_str());
            status = 1;
            continue;
        }
        if (crontabHasIt) {
            std::string rest = cron::withJobLines(tab.text, label, {});
            if (!writeCrontab(rest)) {
                status = 1;
                continue;
            }
            tab.text = rest;
        }
        if (it == units.end()) continue;
        std::vector<std::string> args{"disable", "--now"};
        for (const char* ext : {".timer", ".service"})
            for (const auto& u : it->second)
                if (u == label + ext) args.push_back(u);
        if (!systemctl(args).ok) return 1;
        std::error_code ec;
        for (const auto& u : it->second) fs::remove(unitFolder() / u, ec);
        if (!systemctl({"daemon-reload"}).ok) return 1;
    }
    return status;
}

int list() {
    auto units = ourUnits();
    // The unit that starts each job: its timer when it has one.
    std::vector<std::pair<std::string, std::string>> triggers;  // label, unit
    std::vector<std::string> args{"show", "--property=Id,MainPID,ExecMainStatus,UnitFileState", "--"};
    for (const auto& [label, names] : units) {
        bool timed = false;
        for (const auto& n : names) timed |= n == label + ".timer";
        triggers.emplace_back(label, label + (timed ? ".timer" : ".service"));
        args.push_back(label + ".service");
        if (timed) args.push_back(label + ".timer");
    }
    std::map<std::string, std::map<std::string, std::string>> props;
    Systemctl manager;
    if (!units.empty()) {
        manager = systemctl(args, true);
    } else {
        manager = systemctl({"show", "--property=Version"}, true);
    }
    // Without a user manager the jobs in the crontab are all that runs.
    Crontab tab = readCrontab();
    if (!manager.ok && !tab.ok) {
        reportNoManager("show", manager.why);
        return 1;
    }
    if (manager.ok && !units.empty()) {
        const auto& r = manager;
        std::map<std::string, std::string> block;
        auto flush = [&] {
            if (block.count("Id")) props[block["Id"]] = block;
            block.clear();
        };
        for (const std::string& line : platform::splitLines(r.out)) {
            if (line.empty())
                flush();
            else if (auto eq = line.find('='); eq != std::string::npos)
                block[line.substr(0, eq)] = line.substr(eq + 1);
        }
        flush();
    }
    std::printf("PID\tStatus\tLabel\n");
    std::vector<std::string> listed;
    for (const auto& [label, trigger] : triggers) {
        auto t = props.find(trigger);
        if (t == props.end() || t->second["UnitFileState"] != "enabled") continue;
        auto& service = props[label + ".service"];
        std::string pid = service["MainPID"];
        if (pid.empty() || pid == "0") pid = "-";
        std::string st = service["ExecMainStatus"].empty() ? "0" : service["ExecMainStatus"];
        std::printf("%s\t%s\t%s\n", pid.c_str(), st.c_str(), label.c_str());
        listed.push_back(label);
    }
    // cron keeps no state of a job's run: loaded, not running, no last status.
    if (tab.ok)
        for (const auto& label : platform::launchagentcron::labelsIn(tab.text))
            if (std::find(listed.begin(), listed.end(), label) == listed.end())
                std::printf("-\t0\t%s\n", label.c_str());
    return 0;
}

int launchctlMain(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "list" && args.size() == 1) return list();
    if (!args.empty() && (args[0] == "load" || args[0] == "unload")) {
        bool isLoad = args[0] == "load";
        auto o = parse(args, isLoad);
        if (o) return isLoad ? load(*o) : unload(*o);
    }
    std::fprintf(stderr,
                 "usage: launchctl list\n"
                 "       launchctl load [-w] [-F] [-S sessiontype] [-D domain] path...\n"
                 "       launchctl unload [-w] [-S sessiontype] [-D domain] path...\n");
    return 1;
}

platform::tools::Registration reg("launchctl", launchctlMain);

}  // namespace
