/*
 * Turns argv into an Options value and rewrites a path with a tilde or dot components into a plain
 * one. parseOptions walks the flags with getopt, fills the struct as it goes and takes the
 * remaining words as operands. For -h, a bad flag or argument, or too few operands it prints the
 * usage and returns nothing, with 1 in exitStatus. Only the -d path goes through standardizePath
 * here; operands are stored as typed. addDefaultIgnoredErrors is meant for the parsed result,
 * since it looks at the codes already collected from -i.
 */
#include "copyengine/Options.h"

#include <getopt.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "copyengine/support/EngineIO.h"

namespace mlcopy {

// Works on the text alone, so symbolic links are not resolved and the path need not exist.
// "/a/./b/../c/" becomes "/a/c", and "a/.." becomes ".".
std::string standardizePath(const std::string& in) {
    std::string path = in;
    if (!path.empty() && path[0] == '~') {
        size_t slash = path.find('/');
        std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string home;
        if (user.empty()) {
            const char* h = getenv("HOME");
            if (h)
                home = h;
            else if (passwd* pw = getpwuid(getuid()))
                home = pw->pw_dir;
        } else if (passwd* pw = getpwnam(user.c_str())) {
            home = pw->pw_dir;
        }
        // With no home found, as for an unknown user, the path keeps its tilde, which then counts
        // as an ordinary relative component.
        if (!home.empty()) path = home + (slash == std::string::npos ? "" : path.substr(slash));
    }
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes path.size() so that an empty path or a trailing slash yields one last
    // empty component, which is dropped; i then passes the end and the loop stops.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            // A ".." cancels the component before it, unless that is itself a kept "..". With
            // nothing to cancel, "../../x" keeps both, while "/../x" becomes "/x" because the root
            // has no parent.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(c);
        } else {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string r = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) r += '/';
        r += parts[k];
    }
    if (r.empty()) r = absolute ? "/" : ".";
    return r;
}

static void usage() {
    fprintf(stderr, "%s\n", kUsage);
    fflush(stderr);
}

std::optional<Options> parseOptions(int argc, char** argv, int& exitStatus) {
    Options o;
    // getopt keeps its position in a global; resetting it lets a further call start at the first
    // argument again.
    optind = 1;
    opterr = 1;
    int ch;
    // The leading "+" ends option parsing at the first operand, so in "src -v dst" the "-v" is
    // taken as an operand, not as a flag.
    while ((ch = getopt(argc, argv, "+vhlpxc:d:a:i:")) != -1) {
        switch (ch) {
            case 'v':
                o.reportingLevel++;
                break;
            case 'h':
                out("MLCopy is used to clone a source item to a target item.  Specific");
                out("files maybe be optionally excluded or symlinked through a directives file.");
                usage();
                exitStatus = 1;
                return std::nullopt;
            case 'l':
                o.extendedLogging = true;
                break;
            case 'p':
                o.reportProgress = true;
                break;
            case 'x':
                o.prune = true;
                break;
            case 'c':
                if (!strcasecmp(optarg, "all")) {
                    o.copyMode = CopyMode::all;
                    o.copyModeWord = "all";
                } else if (!strcasecmp(optarg, "newer")) {
                    o.copyMode = CopyMode::newer;
                    o.copyModeWord = "newer";
                } else if (!strcasecmp(optarg, "different")) {
                    o.copyMode = CopyMode::different;
                    o.copyModeWord = "different";
                } else {
                    out("Invalid copy argument %s, valid arguments are \u201call\u201d, \u201cnewer\u201d, "
                        "\u201cdifferent\u201d",
                        optarg);
                    usage();
                    exitStatus = 1;
                    return std::nullopt;
                }
                break;
            case 'a':
                if (!strcasecmp(optarg, "copy"))
                    o.shouldCopyACLs = true;
                else if (!strcasecmp(optarg, "skip"))
                    o.shouldCopyACLs = false;
                else {
                    out("Invalid \u201c-a\u201d acl control argument %s, valid arguments are \u201ccopy\u201d or "
                        "\u201cskip\u201d",
                        optarg);
                    usage();
                    exitStatus = 1;
                    return std::nullopt;
                }
                break;
            case 'd':
                o.scriptPath = standardizePath(optarg);
                break;
            case 'i': {
                std::string v = optarg;
                if (v == " ") break;  // the application's way of saying "none"
                size_t i = 0;
                while (i <= v.size()) {
                    size_t j = v.find(',', i);
                    if (j == std::string::npos) j = v.size();
                    std::string field = v.substr(i, j - i);
                    o.errorsToIgnore.push_back(static_cast<int>(strtol(field.c_str(), nullptr, 10)));
                    i = j + 1;
                }
                break;
            }
            default:
                usage();
                exitStatus = 1;
                return std::nullopt;
        }
    }
    for (int k = optind; k < argc; ++k) o.operands.push_back(argv[k]);
    // Two is the minimum; further operands are kept in the vector without complaint.
    if (o.operands.size() < 2) {
        usage();
        exitStatus = 1;
        return std::nullopt;
    }
    exitStatus = 0;
    return o;
}

// Leaves the list as it is when 1 is already there, so calling it twice or passing 1 with -i adds
// no duplicate.
void addDefaultIgnoredErrors(Options& o, bool atLeast1013) {
    if (atLeast1013 && std::find(o.errorsToIgnore.begin(), o.errorsToIgnore.end(), 1) == o.errorsToIgnore.end())
        o.errorsToIgnore.push_back(1);
}

}  // namespace mlcopy
