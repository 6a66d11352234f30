#pragma once
// Copy scripts as the engine reads them: one map from absolute source paths
// (and some target paths) to directive codes, plus the built-in items that
// every copy preserves or ignores.
#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace mlcopy {

enum Directive : int { COPY = 1, SHARE = 2, IGNORE = 3, IMMUTABLE = 4 };

const char* directiveName(int code);     // "COPY" ... or nullptr
const char* directiveNameIng(int code);  // "Copying" ... or nullptr

using DirectiveMap = std::unordered_map<std::string, int>;

class DirectiveLoader {
public:
    DirectiveLoader(std::string sourceMountPath, std::string bundleCopyScripts)
        : sourceMount_(std::move(sourceMountPath)), bundleScripts_(std::move(bundleCopyScripts)) {}

    // No path: an empty map. Fatal reports (status 1) for a missing or
    // unparsable script, for one that is not a regular file or is too large,
    // and for an include that cannot be found. Each script file is read once
    // in a call, however often it is included.
    DirectiveMap loadDirectives(const std::string* path);

private:
    DirectiveMap load(const std::string& path, int depth);
    std::string sourceMount_;
    std::string bundleScripts_;
    // What each script file (by device and inode) gave, for this call.
    std::map<std::pair<dev_t, ino_t>, DirectiveMap> loaded_;
};

// Joins a mount path and a relative name ("/" + "a" = "/a").
std::string joinMount(const std::string& mount, const std::string& name);

void insertSpecialPreserveItems(DirectiveMap& m, const std::string& sourceMount, const std::string& targetMount);
void insertSpecialIgnoreItems(DirectiveMap& m, const std::string& sourceMount);

}  // namespace mlcopy
