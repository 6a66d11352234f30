#pragma once
// The user's crontab as an ordered list of lines (MLCronJob), read once with
// "crontab -l" and written back whole with "crontab -" after every change.
// Lines of others (comments, variables, "@reboot", foreign schedules) are kept
// and written back as they were read.
//
// A listing that fails for another reason than the user having no crontab (or
// whose output is not UTF-8) never leads to a write: the crontab then refuses
// every change until a later listing succeeds. A line with a newline or other
// control character is never written.
#include "app/session/cron/MLCronJob.h"
#include "platform/base/MLError.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

class MLCrontab {
public:
    static constexpr const char* kErrorDomain = "MLCrontab";
    enum ErrorCode { kListingFailed = 1, kInstallFailed = 2, kRefusedText = 3, kNoSuchJob = 4 };

    // The crontab of the user running the program (created on first use,
    // reading the crontab).
    static MLCrontab& sharedUserCrontab();
    // Drops the shared instance (tests that change the crontab behind its back).
    static void resetSharedForTesting();
    // A crontab of a named user ("crontab -u USER"), for root and tests.
    explicit MLCrontab(std::optional<std::string> user = std::nullopt, bool read = true);

    const std::vector<MLCronJob>& jobs() const { return jobs_; }
    std::vector<MLCronJob> scheduledJobs() const { return jobs_; }
    // Stores a copy of the list (in memory only, as the setter of the list).
    void setJobs(std::vector<MLCronJob> jobs) { jobs_ = std::move(jobs); }
    // False after a listing that failed for another reason than "no crontab".
    bool isReadable() const { return readable_; }

    std::expected<void, MLError> addJob(const MLCronJob& job);
    // Removes the entry equal to the job; an entry not in the list changes nothing.
    std::expected<void, MLError> removeJob(const MLCronJob& job);
    std::expected<void, MLError> replaceJob(const MLCronJob& old, const MLCronJob& job);
    std::optional<MLCronJob> cronJobWithCommand(const std::string& command) const;
    std::optional<MLCronJob> cronJobWithName(const std::string& name) const;

    // Ordered access; every change rewrites the crontab at once.
    size_t countOfJobs() const { return jobs_.size(); }
    const MLCronJob& objectInJobsAtIndex(size_t index) const { return jobs_.at(index); }
    std::expected<void, MLError> insertObjectInJobsAtIndex(const MLCronJob& job, size_t index);
    std::expected<void, MLError> removeObjectFromJobsAtIndex(size_t index);
    std::expected<void, MLError> replaceObjectInJobsAtIndex(size_t index, const MLCronJob& job);

    // Reads the crontab into the list (the list stays as it was when the
    // listing fails).
    std::expected<void, MLError> _readUserCrontab();
    std::expected<void, MLError> _writeUserCrontab();

    // The crontab's lines now, or the reason they cannot be read (a user without
    // a crontab has none).
    static std::expected<std::vector<std::string>, MLError> listLines(const std::optional<std::string>& user);
    // Lines of versions before 2.6: they hold "Mirrorlark" but not "MLUtil".
    static bool isPre26LegacyLine(std::string_view line);
    static std::expected<size_t, MLError> countOfPre26LegacyJobs(const std::optional<std::string>& user = std::nullopt);
    // Removes exactly those lines (the others keep their order) and reads the
    // shared crontab again when it is the current user's.
    static std::expected<void, MLError> removePre26LegacyJobs(const std::optional<std::string>& user = std::nullopt);

    // A line that may be written: no newline and no control character but TAB.
    static bool isWritableLine(std::string_view line);

private:
    std::expected<void, MLError> ensureReadable();
    std::expected<void, MLError> commit(std::vector<MLCronJob> next);
    static std::expected<void, MLError> install(const std::optional<std::string>& user, const std::string& text);

    std::optional<std::string> user_;
    std::vector<MLCronJob> jobs_;
    bool readable_ = true;
};
