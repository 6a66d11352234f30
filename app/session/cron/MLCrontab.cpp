/*
 * Holds a user's crontab in memory as a list of lines and runs the crontab tool to read and
 * replace it. A change is made on a copy of the list and handed to commit, which stores the copy
 * and pipes the whole list back. Foreign lines share the list and its indexes, but lookups,
 * removal and replacement act only on the application's own schedule lines. After a failed
 * listing, a change first has to list successfully before it may write. The legacy functions work
 * on freshly listed text instead of the list, so the shared instance is read again after a removal
 * for the current user.
 */
#include "app/session/cron/MLCrontab.h"

#include "foundation/Log.h"
#include "foundation/Utf8.h"
#include "platform/LaunchAgentCron.h"
#include "platform/SystemPaths.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace {
const Log& log() {
    static const Log l = LogFactory::setting("MLCrontab");
    return l;
}

// Guards the gShared pointer while it is created, dropped or read again. It is not held while
// callers use the reference they got from sharedUserCrontab.
std::mutex gSharedMutex;
std::unique_ptr<MLCrontab> gShared;

// The last argument selects the action: "-l" lists, "-" takes a new table from standard input.
// Without a user the "-u" pair is left out and the tool acts on the user running the program.
std::vector<std::string> crontabArgs(const std::optional<std::string>& user, const char* what) {
    std::vector<std::string> argv{platform::toolPath("crontab").string()};
    if (user) {
        argv.push_back("-u");
        argv.push_back(*user);
    }
    argv.push_back(what);
    return argv;
}

MLError error(long code, std::string text) { return MLError(MLCrontab::kErrorDomain, code, std::move(text)); }

}  // namespace

MLCrontab& MLCrontab::sharedUserCrontab() {
    std::lock_guard lk(gSharedMutex);
    if (!gShared) gShared = std::make_unique<MLCrontab>();
    return *gShared;
}

// Destroys the instance, so a reference obtained earlier must not be used afterwards; the next
// sharedUserCrontab call creates a new one and reads again.
void MLCrontab::resetSharedForTesting() {
    std::lock_guard lk(gSharedMutex);
    gShared.reset();
}

// A failed read is not reported here but remembered in readable_. With read false the list starts
// empty and counts as readable, so it has to be filled by _readUserCrontab or setJobs before a
// change, because a write installs just what the list holds.
MLCrontab::MLCrontab(std::optional<std::string> user, bool read) : user_(std::move(user)) {
    if (read) (void)_readUserCrontab();
}

std::expected<std::vector<std::string>, MLError> MLCrontab::listLines(const std::optional<std::string>& user) {
    auto r = platform::Task::run(crontabArgs(user, "-l"));
    if (!r)
        return std::unexpected(
            error(kListingFailed, "crontab could not be started: " + r.error().localizedDescription));
    // A failure becomes an empty list only if exit code, empty output and message all agree. Other
    // failures must stay errors: taken for an empty crontab, they would let the next write replace
    // every existing line.
    if (!r->status.succeeded()) {
        // "no crontab for USER" is the one failure that means an empty crontab.
        if (r->status.exited && r->status.exitCode == 1 && r->out.empty() && r->err.starts_with("no crontab for "))
            return std::vector<std::string>{};
        return std::unexpected(error(
            kListingFailed, fmt::format("crontab -l failed with status {}: {}", r->status.shellStatus(), r->err)));
    }
    if (!Utf8::isValid(r->out)) return std::unexpected(error(kListingFailed, "the crontab is not UTF-8 text"));
    std::string_view t = r->out;
    size_t b = t.find_first_not_of('\n');
    // Output that is empty or holds just newlines ends here; otherwise substr below would get npos
    // as its start and throw.
    if (b == std::string_view::npos) return std::vector<std::string>();
    // Trims newlines at both ends but not between lines: for "\n\na\n\nb\n" the first other
    // character is at 2 and the last at 5, so 4 characters remain, "a\n\nb".
    t = t.substr(b, t.find_last_not_of('\n') - b + 1);
    // Lines of others are written back byte for byte, a '\r' of theirs with them.
    return platform::splitLines(t, platform::CarriageReturn::keep);
}

std::expected<void, MLError> MLCrontab::_readUserCrontab() {
    auto lines = listLines(user_);
    if (!lines) {
        readable_ = false;
        log().error("Unable to read the crontab, leaving it unchanged: " + lines.error().localizedDescription);
        return std::unexpected(lines.error());
    }
    // Built aside and moved into jobs_ at the end, so a failed listing above leaves the previous
    // list untouched.
    std::vector<MLCronJob> jobs;
    for (const auto& l : *lines) {
        // Lines of others are written back exactly as they were read.
        MLCronJob job = MLCronJob::initWithCronEntry(l);
        // The condition is evaluated before the move, so the parsed job is still whole when it is
        // asked. Other lines drop the parse result and keep their raw text.
        jobs.push_back(job.isOwnScheduleLine() ? std::move(job) : MLCronJob::rawLine(l));
    }
    jobs_ = std::move(jobs);
    readable_ = true;
    return {};
}

// The tool replaces the whole table with the text it reads, so the text must hold every line that
// is to survive, foreign ones included.
std::expected<void, MLError> MLCrontab::install(const std::optional<std::string>& user, const std::string& text) {
    auto r = platform::Task::run(crontabArgs(user, "-"), text);
    if (!r) return std::unexpected(error(kInstallFailed, "crontab could not be started"));
    if (!r->status.succeeded())
        return std::unexpected(
            error(kInstallFailed, fmt::format("crontab - failed with status {}: {}", r->status.shellStatus(), r->err)));
    return {};
}

std::expected<void, MLError> MLCrontab::_writeUserCrontab() {
    if (!readable_)
        return std::unexpected(error(kListingFailed, "the crontab could not be read; it is left unchanged"));
    std::string text;
    // Every line, the last one too, ends in a newline, which crontab expects of its input. An
    // empty list installs an empty table.
    for (const auto& j : jobs_) text += j.cronEntryRepresentation() + "\n";
    auto r = install(user_, text);
    if (!r) log().error("Unable to install the crontab: " + r.error().localizedDescription);
    return r;
}

std::expected<void, MLError> MLCrontab::ensureReadable() {
    if (readable_) return {};
    // Another listing may succeed now; only then may the crontab be written.
    return _readUserCrontab();
}

bool MLCrontab::isWritableLine(std::string_view line) {
    // The bytes are compared as unsigned char because a signed char would make UTF-8 bytes
    // negative and so less than 0x20: "é" is 0xC3 0xA9, that is 195 and 169, and passes.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::expected<void, MLError> MLCrontab::commit(std::vector<MLCronJob> next) {
    if (auto r = ensureReadable(); !r) return r;
    // The list is set before the write because _writeUserCrontab builds its text from jobs_.
    jobs_ = std::move(next);
    return _writeUserCrontab();
}

namespace {
// Applied to jobs passed in by callers, not to lines read from the crontab. The callers run it
// before ensureReadable, so a refused job starts no crontab process and changes nothing.
std::expected<void, MLError> checkWritable(const MLCronJob& job) {
    if (!job.isOwnScheduleLine())
        return std::unexpected(MLError(MLCrontab::kErrorDomain, MLCrontab::kRefusedText,
                                       "only scheduled-copy lines of the application are written"));
    if (MLCrontab::isWritableLine(job.cronEntryRepresentation())) return {};
    return std::unexpected(MLError(MLCrontab::kErrorDomain, MLCrontab::kRefusedText,
                                   "a crontab line may hold no newline or control character"));
}
}  // namespace

std::expected<void, MLError> MLCrontab::addJob(const MLCronJob& job) {
    if (auto r = checkWritable(job); !r) return r;
    if (auto r = ensureReadable(); !r) return r;
    // Copied only after ensureReadable, which may have just replaced jobs_ with a new listing; an
    // earlier copy would write back the stale list.
    auto next = jobs_;
    next.push_back(job);
    return commit(std::move(next));
}

// Only the first equal line is removed, even if there are duplicates. No match counts as success
// and the crontab is not written.
std::expected<void, MLError> MLCrontab::removeJob(const MLCronJob& job) {
    if (auto r = ensureReadable(); !r) return r;
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].isOwnScheduleLine() && jobs_[i] == job) return removeObjectFromJobsAtIndex(i);
    return {};
}

// Replaces the first equal line in place, so its position among the foreign lines stays. If the
// old job is not found, the new one is not added and the call still succeeds.
std::expected<void, MLError> MLCrontab::replaceJob(const MLCronJob& old, const MLCronJob& job) {
    if (auto r = checkWritable(job); !r) return r;
    if (auto r = ensureReadable(); !r) return r;
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].isOwnScheduleLine() && jobs_[i] == old) return replaceObjectInJobsAtIndex(i, job);
    return {};
}

std::optional<MLCronJob> MLCrontab::cronJobWithCommand(const std::string& command) const {
    for (const auto& j : jobs_)
        if (j.isOwnScheduleLine() && j.command() == command) return j;
    return std::nullopt;
}

std::optional<MLCronJob> MLCrontab::cronJobWithName(const std::string& name) const {
    for (const auto& j : jobs_)
        if (j.isOwnScheduleLine() && j.name() == name) return j;
    return std::nullopt;
}

std::expected<void, MLError> MLCrontab::insertObjectInJobsAtIndex(const MLCronJob& job, size_t index) {
    if (auto r = checkWritable(job); !r) return r;
    if (auto r = ensureReadable(); !r) return r;
    // The index counts foreign lines too. An index equal to the size is allowed and appends; the
    // removing and replacing functions need one below the size.
    if (index > jobs_.size()) return std::unexpected(error(kNoSuchJob, "index beyond the end of the crontab"));
    auto next = jobs_;
    next.insert(next.begin() + static_cast<long>(index), job);
    return commit(std::move(next));
}

std::expected<void, MLError> MLCrontab::removeObjectFromJobsAtIndex(size_t index) {
    if (auto r = ensureReadable(); !r) return r;
    if (index >= jobs_.size()) return std::unexpected(error(kNoSuchJob, "no crontab line at that index"));
    // Foreign lines have indexes as well, so this check keeps an index from removing one of them.
    if (!jobs_[index].isOwnScheduleLine())
        return std::unexpected(error(kNoSuchJob, "the line at that index is not the application's"));
    auto next = jobs_;
    next.erase(next.begin() + static_cast<long>(index));
    return commit(std::move(next));
}

std::expected<void, MLError> MLCrontab::replaceObjectInJobsAtIndex(size_t index, const MLCronJob& job) {
    if (auto r = checkWritable(job); !r) return r;
    if (auto r = ensureReadable(); !r) return r;
    if (index >= jobs_.size()) return std::unexpected(error(kNoSuchJob, "no crontab line at that index"));
    if (!jobs_[index].isOwnScheduleLine())
        return std::unexpected(error(kNoSuchJob, "the line at that index is not the application's"));
    auto next = jobs_;
    next[index] = job;
    return commit(std::move(next));
}

bool MLCrontab::isPre26LegacyLine(std::string_view line) {
    // The time trigger's own launch agent lives here too where no systemd user
    // manager runs; its path names the application, and it is no old schedule.
    return line.find("Mirrorlark") != std::string_view::npos && line.find("MLUtil") == std::string_view::npos &&
           !platform::launchagentcron::labelOfLine(line);
}

std::expected<size_t, MLError> MLCrontab::countOfPre26LegacyJobs(const std::optional<std::string>& user) {
    auto lines = listLines(user);
    if (!lines) return std::unexpected(lines.error());
    size_t n = 0;
    for (const auto& l : *lines)
        if (isPre26LegacyLine(l)) ++n;
    return n;
}

// Works on a fresh listing, and install is reached only if at least one line matched, so a crontab
// without old lines is not rewritten.
std::expected<void, MLError> MLCrontab::removePre26LegacyJobs(const std::optional<std::string>& user) {
    auto lines = listLines(user);
    if (!lines) {
        log().error("Unable to read the crontab, legacy lines left in place: " + lines.error().localizedDescription);
        return std::unexpected(lines.error());
    }
    std::string text;
    size_t removed = 0;
    for (const auto& l : *lines) {
        if (isPre26LegacyLine(l)) {
            ++removed;
            continue;
        }
        text += l + "\n";
    }
    if (removed > 0)
        if (auto r = install(user, text); !r) return r;
    // Without this the shared list would still hold the removed lines, and its next write would
    // bring them back. For a named user it is left alone.
    if (!user) {
        // The mutex is not recursive: _readUserCrontab may run under it because it does not take
        // it, whereas sharedUserCrontab must not be called here.
        std::lock_guard lk(gSharedMutex);
        if (gShared) (void)gShared->_readUserCrontab();
    }
    return {};
}
