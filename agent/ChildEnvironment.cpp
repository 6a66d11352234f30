/*
 * Builds the environment from an allow list: the fixed PATH and HOME go in first, then inherited
 * entries are judged by name alone, so an unlisted name is dropped.
 */
#include "agent/ChildEnvironment.h"

#include <cstring>

namespace mlagent {

bool isPassedToCommands(const std::string& name, bool callerIsRoot) {
    if (name == "LANG" || name == "TZ") return true;
    // A bare "LC_" does not count: something must follow the prefix.
    if (name.size() > 3 && name.compare(0, 3, "LC_") == 0) return true;
    if (name == "MIRRORLARK_PLATFORM") return callerIsRoot;
    return false;
}

std::vector<std::string> childEnvironment(char* const* environment, bool callerIsRoot) {
    std::vector<std::string> out{kCommandPath, kCommandHome};
    const std::size_t fixed = out.size();
    if (!environment) return out;
    for (char* const* e = environment; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string name(*e, eq - *e);
        // The first entry of a name is the one getenv sees; later duplicates are dropped.
        bool seen = false;
        // The '=' is compared too, so LC_A is not mistaken for an earlier LC_ALL=C.
        for (std::size_t i = fixed; i < out.size(); ++i)
            if (out[i].compare(0, name.size() + 1, name + "=") == 0) seen = true;
        if (!seen && isPassedToCommands(name, callerIsRoot)) out.emplace_back(*e);
    }
    return out;
}

}  // namespace mlagent
