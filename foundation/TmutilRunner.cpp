/*
 * Runs a program, captures its standard output alone and returns it as lines; runTmutil only
 * supplies the tool's path. The whole output is checked before it is split, so one malformed byte
 * means no lines at all.
 */
#include "foundation/TmutilRunner.h"

#include <unicode/utf8.h>

#include "platform/SystemPaths.h"
#include "platform/Task.h"

namespace {
bool isUTF8(const std::string& s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
        // malformed.
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}
}  // namespace

std::vector<std::string> enumerateLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            // Empty lines inside the text are kept: "a\n\nb" gives "a", "", "b".
            lines.push_back(cur);
            cur.clear();
            // Skips the LF of a CR LF pair, which would otherwise add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::optional<std::vector<std::string>> runCollectingStandardOutput(const std::string& program,
                                                                    const std::vector<std::string>& arguments) {
    platform::Task task(program, arguments);
    task.setStandardInput(platform::Task::Stream::Inherit);
    task.setStandardError(platform::Task::Stream::Inherit);
    // run() reads the pipe to its end and then reaps the child, so the buffer is
    // complete and no one appends to it once the answer is given.
    auto r = task.run();
    // A failed launch gives the same answer as empty output.
    if (!r || r->out.empty() || !isUTF8(r->out)) return std::nullopt;
    return enumerateLines(r->out);
}

std::optional<std::vector<std::string>> runTmutil(const std::vector<std::string>& arguments) {
    return runCollectingStandardOutput(platform::toolPath("tmutil"), arguments);
}
