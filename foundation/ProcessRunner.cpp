/*
 * Runs a prepared command to its end and returns its output lines, keeping the status, process id
 * and launch error for reading afterwards. The settings stay in the object, so it can be run
 * again. The path functions further down split locations into names and compare those pairwise.
 */
#include "foundation/ProcessRunner.h"

#include "foundation/MLProcessCore.h"
#include "foundation/MLStringCompare.h"

ProcessRunner& ProcessRunner::withStandardInput(std::string_view text)
{
    // The text is copied, so the caller's buffer may go away before the run. It is used again by
    // later runs.
    standardInput_ = std::string(text);
    return *this;
}

ProcessRunner::Lines ProcessRunner::runCollectingLines(std::optional<std::string> launchPath,
                                                       std::optional<std::vector<std::string>> arguments)
{
    // Values given here replace the stored ones for later runs as well.
    if (launchPath) launchPath_ = std::move(*launchPath);
    if (arguments) arguments_ = std::move(*arguments);
    // Forgets an earlier run's error, so that launchError() speaks of this run alone.
    launchError_.reset();

    auto task = MLProcessCore::makeMergedTask(launchPath_, arguments_, standardInput_);
    if (auto launched = task->launch(); !launched) {
        launchError_ = launched.error();
        // Status and process id are overwritten here too; otherwise they would still describe the
        // previous run.
        platform::TaskResult failed = MLProcessCore::launchFailure();
        status_ = failed.status;
        pid_ = failed.pid;
        return std::nullopt;
    }
    // Returns once the process has ended and the pipe has been read to its end.
    const platform::TaskResult& result = task->waitUntilExit();
    status_ = result.status;
    pid_ = result.pid;
    // No lines with an empty launchError() means the program ran but its output could not be used.
    return MLProcessCore::linesOfOutput(result.out);
}

std::vector<std::string> ProcessRunner::outputLines(std::string_view text)
{
    return MLProcessCore::outputLines(text);
}

std::vector<std::string> pathComponents(const std::filesystem::path& url)
{
    const std::string& s = url.native();
    std::vector<std::string> out;
    if (!s.empty() && s[0] == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t slash = s.find('/', i);
        if (slash == std::string::npos) slash = s.size();
        if (slash > i) out.emplace_back(s.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

bool pathComponentsEqual(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options)
{
    auto a = pathComponents(url), b = pathComponents(other);
    // Besides settling the answer early, equal counts keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!MLStringEqual(a[i], b[i], options)) return false;
    return true;
}

bool hasPathComponentsPrefix(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options)
{
    auto mine = pathComponents(url), theirs = pathComponents(other);
    if (theirs.size() > mine.size()) return false;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!MLStringEqual(mine[i], theirs[i], options)) return false;
    return true;
}
