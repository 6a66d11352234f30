/*
 * Answers scheduled-copy questions from the process-wide shell, run log and command processor,
 * looking them up afresh on each call and keeping no state of its own.
 */
#include "app/session/headless/HeadlessScheduledCopyServices.h"

#include "app/session/logs/Logger.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"

std::optional<std::string> HeadlessScheduledCopyServices::currentDocumentPath() const {
    auto doc = MainControllerServices::shared().document();
    if (!doc) return std::nullopt;
    // Also none for a document that has no file name.
    return doc->fileName();
}

std::optional<std::string> HeadlessScheduledCopyServices::currentLogPath() const {
    return Logger::sharedInstance().logFilePath();
}

void HeadlessScheduledCopyServices::newRunLog() { Logger::sharedInstance().newLog(); }

void HeadlessScheduledCopyServices::appendErrorAndCloseRunLog(const std::string& message) {
    auto& logger = Logger::sharedInstance();
    logger.log(message, Logger::kError);
    // Saving comes before closing: a log whose file does not exist yet refuses to close and would
    // stay open.
    logger.saveLog();
    logger.closeLog();
}

bool HeadlessScheduledCopyServices::commandProcessorBusy() const { return CommandProcessor::sharedProcessor().busy(); }
