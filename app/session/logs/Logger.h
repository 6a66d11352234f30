#pragma once
// The one writer of the current run's log: a rich-text log document in the
// "Logs" folder of the settings package (or of the hidden default settings),
// one entry a line with the time, the kind and the text. Beside it, at the
// log's path + ".diagnostics", lies the run's diagnostics text.
#include "app/session/logs/MLLog.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLSessionSettings;

class Logger {
public:
    static constexpr int kInfo = 1;
    static constexpr int kError = 2;

    static Logger& sharedInstance();

    // Opens a new log for this run in the current settings document's "Logs"
    // folder (named after the date; the file is written by saveLog).
    void newLog();
    // The same in a given folder.
    void newLogInFolder(const std::string& folder);
    // Appends an entry to the open log; nothing when none is open.
    void log(const std::string& text, int type = kInfo);
    // The open log's path; else the last log of the current "Logs" folder; none.
    std::optional<std::string> logFilePath() const;
    bool saveLog();
    void closeLog();
    bool logIsOpen() const;
    const std::shared_ptr<MLLog>& currentLog() const { return log_; }

    // The run's diagnostics text: the path of the log (logFilePath) +
    // ".diagnostics"; none without a log. Its writers replace it whole and
    // atomically, or append to it; without a log path neither does anything.
    std::optional<std::string> diagnosticsFilePath() const;
    std::optional<std::string> readDiagnostics() const;
    bool writeDiagnostics(const std::string& text) const;
    bool appendToDiagnostics(const std::string& text) const;

    // The "Logs" folder of a settings document (created when missing).
    static std::string pathToLogFilesForSettings(const MLSessionSettings& settings, bool isDefaultDocument);
    // The same for the current settings document; none without one.
    std::optional<std::string> pathToLogFiles() const;
    // The ".mllog" names of a folder, ascending.
    static std::vector<std::string> logFilesInFolder(const std::string& folder);
    std::vector<std::string> logFiles() const;

private:
    Logger() = default;
    std::shared_ptr<MLLog> log_;
};
