#include "copyengine/item/Directives.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "copyengine/support/EngineIO.h"
#include "platform/Plist.h"

namespace mlcopy {

const char* directiveName(int c) {
    switch (c) {
        case 1:
            return "COPY";
        case 2:
            return "SHARE";
        case 3:
            return "IGNORE";
        case 4:
            return "IMMUTABLE";
    }
    return nullptr;
}

const char* directiveNameIng(int c) {
    switch (c) {
        case 1:
            return "Copying";
        case 2:
            return "Sharing";
        case 3:
            return "Ignoring";
        case 4:
            return "Preserving";
    }
    return nullptr;
}

std::string joinMount(const std::string& mount, const std::string& name) {
    if (mount.empty() || mount.back() == '/') return mount + name;
    return mount + "/" + name;
}

static bool fileExists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

static std::vector<std::string> globPattern(const std::string& pattern) {
    std::vector<std::string> r;
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) r.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return r;
}

// Copy scripts are a few kilobytes; nothing near this size is one.
constexpr off_t kMaxCopyScriptBytes = 16 << 20;

// The bytes of a copy script and the identity of its file. Only a regular
// file of at most kMaxCopyScriptBytes is read: a device, a FIFO or a folder
// (opened without waiting for a writer) ends the run before any read.
static std::string readScript(const std::string& path, std::pair<dev_t, ino_t>& identity) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fatalErrx(1, false, "Could not parse copy script %s", path.c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fatalErrx(1, false, "Copy script: %s is not a regular file", path.c_str());
    }
    identity = {st.st_dev, st.st_ino};
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; st.st_size <= kMaxCopyScriptBytes && off_t(bytes.size()) <= kMaxCopyScriptBytes;) {
        n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(chunk, size_t(n));
    }
    close(fd);
    // Also a file that grows while it is read.
    if (st.st_size > kMaxCopyScriptBytes || off_t(bytes.size()) > kMaxCopyScriptBytes)
        fatalErrx(1, false, "Copy script: %s is too large", path.c_str());
    return bytes;
}

DirectiveMap DirectiveLoader::loadDirectives(const std::string* path) {
    if (!path) return {};
    loaded_.clear();
    return load(*path, 0);
}

DirectiveMap DirectiveLoader::load(const std::string& path, int depth) {
    if (!fileExists(path)) fatalErrx(1, false, "Copy script: %s does not exist", path.c_str());
    // Include cycles would never end: a script nested this deep includes itself.
    if (depth > 32) fatalErrx(1, false, "Could not parse copy script %s", path.c_str());
    std::pair<dev_t, ino_t> identity;
    std::string bytes = readScript(path, identity);
    // A script included again (under any name) gives what it gave the first
    // time, so that a chain of scripts that each include the next twice is
    // read once per script, not once per path through the chain.
    if (auto known = loaded_.find(identity); known != loaded_.end()) return known->second;
    auto parsed = platform::plist::parse(std::string_view(bytes));
    if (!parsed || !parsed->isDict()) fatalErrx(1, false, "Could not parse copy script %s", path.c_str());
    const platform::plist::Value& root = *parsed;
    DirectiveMap result;
    const platform::plist::Value& includes = root["Include Directives"];
    if (includes.isArray()) {
        size_t cut = path.find_last_of('/');
        std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
        for (const auto& inc : includes.asArray()) {
            std::string name = inc.stringOr("");
            std::string resolved;
            if (!name.empty() && name[0] == '/') {
                resolved = name;
            } else if (!bundleScripts_.empty() && fileExists(bundleScripts_ + "/" + name)) {
                resolved = bundleScripts_ + "/" + name;
            } else {
                resolved = (folder.empty() ? std::string("/") : folder) + "/" + name;
                if (!fileExists(resolved)) {
                    std::string resources = bundleScripts_.substr(0, bundleScripts_.find_last_of('/'));
                    fatalErrx(1, false, "Unable to locate included copy script: %s in %s", name.c_str(),
                              resources.c_str());
                }
            }
            for (auto& [k, v] : load(resolved, depth + 1)) result[k] = v;
        }
    }
    const platform::plist::Value& directives = root["Directives"];
    size_t count = directives.isArray() ? directives.asArray().size() : 0;
    out("Loading %lu commands from copy script %s", static_cast<unsigned long>(count), path.c_str());
    for (size_t i = 0; i < count; ++i) {
        const auto& d = directives.asArray()[i];
        if (!d.isDict()) continue;
        std::string word = d.getString("Directive");
        std::string item = d.getString("Item");
        int code = 0;
        if (word == "clone")
            code = COPY;
        else if (word == "symlink")
            code = SHARE;
        else if (word == "exclude")
            code = IGNORE;
        else {
            warnErr("Unsupported/invalid copy script command %s", word.c_str());
            continue;
        }
        for (auto& match : globPattern(joinMount(sourceMount_, item))) {
            auto it = result.find(match);
            if (it != result.end())
                out("Copy script command %s supersedes command %s for %s", directiveName(code),
                    directiveName(it->second), match.c_str());
            result[match] = code;
        }
    }
    loaded_[identity] = result;
    return result;
}

static const char* kPreservedBoth[] = {
    ".fseventsd", ".dbfseventsd", ".Spotlight-V100", ".metadata_never_index", ".VolumeIcon.icns",
    ".com.apple.timemachine.donotpresent", ".com.apple.timemachine.supported", "PGPWDE00", "PGPWDE01", "PGPWDE02",
    "PGPWDE03", "PGPWDE04", "PGPWDE05", "PGPWDE06", "PGPWDE07", "PGPWDE08", "PGPWDE09", ".SymAVx86QSFile",
    ".SymAVppcQSFile", ".SymAVQSFile", ".bzvol", ".MobileBackups",
    // Linux volumes keep these at their roots: the file system's own recovery
    // folder and the snapshot folders of the volume.
    "lost+found", ".mlsnapshots", ".snapshots"};

void insertSpecialPreserveItems(DirectiveMap& m, const std::string& src, const std::string& tgt) {
    for (auto n : kPreservedBoth) {
        m[joinMount(src, n)] = IMMUTABLE;
        m[joinMount(tgt, n)] = IMMUTABLE;
    }
    m[joinMount(tgt, "Backups.backupdb")] = IMMUTABLE;
    static const char* patterns[] = {
        ".[0-9][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]",
        "?*_[0-9][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]."
        "sparsebundle"};
    for (auto p : patterns) {
        for (auto& match : globPattern(joinMount(tgt, p))) {
            std::string last = match.substr(match.find_last_of('/') + 1);
            m[joinMount(tgt, last)] = IMMUTABLE;
        }
    }
}

void insertSpecialIgnoreItems(DirectiveMap& m, const std::string& src) {
    for (char c = 1; c <= 4; ++c) {
        std::string p = "/Library/Intego/virusbarrier.bundle/Contents/Resources/ ";
        p += c;
        // The source mount path joined with an absolute path: "/" + "/Library" stays single.
        m[(src == "/" ? std::string() : src) + p] = IGNORE;
    }
}

}  // namespace mlcopy
