#include "copyengine/ParentCheck.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Config.h"
#include "platform/Log.h"

namespace mlcopy {

namespace fs = std::filesystem;

namespace {

struct ProcStat {
    pid_t ppid = 0, pgrp = 0;
    unsigned long long start = 0;
};

bool readStat(pid_t pid, ProcStat& s) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');  // the command name may hold blanks and parentheses
    if (!p) return false;
    char state;
    int ppid, pgrp;
    if (sscanf(p + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) return false;
    s.ppid = ppid;
    s.pgrp = pgrp;
    // Field 22 (start time) lies 19 fields after the state.
    char* q = p + 2;
    for (int field = 0; field < 19 && q; ++field) {
        q = strchr(q, ' ');
        if (q) ++q;
    }
    s.start = q ? strtoull(q, nullptr, 10) : 0;
    return true;
}

std::string exeOf(pid_t pid) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    std::error_code ec;
    auto p = fs::read_symlink(link, ec);
    return ec ? std::string() : p.string();
}

}  // namespace

bool parentIsLegitimate(pid_t& parentPid) {
    parentPid = 0;
    const platform::Log log("com.fennik.Mirrorlark.Utilities", "NSRunningApplicationExtensions");
    pid_t group = getpgrp();
    // The oldest member of the group (as a rule its leader) and its parent.
    pid_t oldest = 0;
    ProcStat oldestStat;
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        ProcStat s;
        if (!readStat(static_cast<pid_t>(pid), s) || s.pgrp != group) continue;
        if (!oldest || s.start < oldestStat.start || (s.start == oldestStat.start && pid < oldest)) {
            oldest = static_cast<pid_t>(pid);
            oldestStat = s;
        }
    }
    closedir(d);
    if (!oldest) return false;
    parentPid = oldestStat.ppid;
    std::string exe = exeOf(parentPid);
    if (exe.empty()) {
        log.error("Unable to instantiate NSRunningApplication instance for pid " + std::to_string(parentPid));
        return false;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path app = self.parent_path() / "Mirrorlark";
        if (fs::equivalent(app, exe, ec)) return true;
    }
    for (auto& t : platform::Config::shared().trustedParents()) {
        if (fs::equivalent(t, exe, ec)) return true;
    }
    log.error("SecCodeCheckValidity failed with status code: -67050 while verifying signature for pid " +
              std::to_string(parentPid) + ".");
    return false;
}

}  // namespace mlcopy
