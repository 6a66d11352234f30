/*
 * Keeps the log document of the current run and finds the folder, log file and diagnostics file
 * that belong to it. A run goes through newLog, log, saveLog and closeLog in that order: entries
 * stay in memory until saveLog writes them, and closeLog leaves a log open whose file does not
 * exist yet. When there is no current log, the paths fall back to the last log in the current
 * document's folder, and the diagnostics functions follow that path.
 */
#include "app/session/logs/Logger.h"

#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

Logger& Logger::sharedInstance() {
    // Allocated and not deleted, so code running during process exit can still log.
    static Logger* l = new Logger;
    return *l;
}

std::string Logger::pathToLogFilesForSettings(const MLSessionSettings& settings, bool isDefaultDocument) {
    fs::path package = isDefaultDocument ? fs::path(MLAppSettings::sharedSettings().pathToDefaultSettings())
                                         : fs::path(settings.path());
    fs::path logs = package / MLSessionSettings::kLogsFolderName;
    std::error_code ec;
    fs::create_directories(logs, ec);  // a failure shows when the log is saved
    return logs.string();
}

std::optional<std::string> Logger::pathToLogFiles() const {
    auto doc = MainControllerServices::shared().document();
    if (!doc) return std::nullopt;
    // A document without a file name counts as the default one, unless the document controller is
    // there to say which it is.
    bool isDefault = !doc->fileName().has_value();
    if (auto* dc = dynamic_cast<MLDocumentController*>(DocumentControllerBase::sharedIfAny()))
        isDefault = dc->isUsingDefaultSettingsDocument();
    // This creates the folder when it is missing, so even a plain path query can make a directory.
    return pathToLogFilesForSettings(*doc, isDefault);
}

std::vector<std::string> Logger::logFilesInFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == std::string(".") + MLLog::kExtension) names.push_back(e.path().filename().string());
    // Log names start with year, month and day, so ascending order puts the latest date last;
    // logFilePath relies on this when it takes the last name.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Logger::logFiles() const {
    auto folder = pathToLogFiles();
    return folder ? logFilesInFolder(*folder) : std::vector<std::string>{};
}

void Logger::newLog() {
    auto folder = pathToLogFiles();
    // Without a document the previous log, if there is one, stays current.
    if (!folder) return;
    newLogInFolder(*folder);
}

void Logger::newLogInFolder(const std::string& folder) {
    auto now = std::chrono::system_clock::now();
    auto doc = std::make_shared<MLLog>();
    doc->setFileName((fs::path(folder) / (MLLog::fileNameDate(now) + "." + MLLog::kExtension)).string());
    if (auto* dc = DocumentControllerBase::sharedIfAny()) dc->addDocument(doc);
    // Set before the two start entries, because log() drops text while log_ is empty.
    log_ = doc;
    log(fmt::format("{}\n", MLAppSettings::debugVersionString()));
    log(fmt::format("Started on {}\n", MLLog::longDate(now)));
}

void Logger::log(const std::string& text, int type) {
    if (log_) log_->log(text, type);
}

std::optional<std::string> Logger::logFilePath() const {
    if (log_ && log_->fileName()) return *log_->fileName();
    auto folder = pathToLogFiles();
    if (!folder) return std::nullopt;
    auto names = logFilesInFolder(*folder);
    if (names.empty()) return std::nullopt;
    return (fs::path(*folder) / names.back()).string();
}

bool Logger::saveLog() {
    if (!log_ || !log_->fileName()) return false;
    return log_->writeToFile(*log_->fileName(), log_->fileType());
}

void Logger::closeLog() {
    if (!log_) return;
    auto doc = log_;
    bool may = false;
    // The callback writes to a local, so the answer has to come before this call returns, as
    // MLLog's does.
    doc->canCloseDocumentWithDelegate([&](Document&, bool yes) { may = yes; });
    if (!may) return;
    doc->close();
    log_.reset();
}

bool Logger::logIsOpen() const {
    if (!log_) return false;
    auto* dc = DocumentControllerBase::sharedIfAny();
    if (!dc) return true;
    const auto& docs = dc->documents();
    // log_ may still hold a log that the controller no longer lists; such a log counts as not
    // open.
    return std::find(docs.begin(), docs.end(), std::static_pointer_cast<Document>(log_)) != docs.end();
}

std::optional<std::string> Logger::diagnosticsFilePath() const {
    auto log = logFilePath();
    if (!log) return std::nullopt;
    return *log + ".diagnostics";
}

std::optional<std::string> Logger::readDiagnostics() const {
    auto path = diagnosticsFilePath();
    if (!path) return std::nullopt;
    auto bytes = platform::readFile(*path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool Logger::writeDiagnostics(const std::string& text) const {
    auto path = diagnosticsFilePath();
    if (!path) return false;
    // Readers never see a half-written text, and a crash leaves the old one or the new.
    return platform::writeFileAtomically(*path, text).has_value();
}

bool Logger::appendToDiagnostics(const std::string& text) const {
    auto path = diagnosticsFilePath();
    if (!path) return false;
    std::ofstream out(*path, std::ios::binary | std::ios::app);
    if (!out) return false;
    out << text;
    // Flushed before the state is tested, so that a failure to write out buffered text is reported
    // too.
    out.flush();
    return static_cast<bool>(out);
}
