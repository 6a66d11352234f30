/*
 * Supplies the scheduled-copy services, either from an installed object or from a built-in one
 * made on first use. The built-in answers come from the current document, the run log and the
 * command processor, read at each call.
 */
#include "app/session/ports/MLScheduledCopyServices.h"

#include "app/session/runs/CommandProcessor.h"
#include "app/session/logs/Logger.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/ports/MainControllerServices.h"

#include <atomic>

namespace {
MLScheduledCopyServices& headless()
{
    static MLScheduledCopyServices s;
    return s;
}
std::atomic<MLScheduledCopyServices*> gShared{nullptr};
}  // namespace

MLScheduledCopyServices& MLScheduledCopyServices::shared()
{
    // One load into a local, so the null test and the dereference see the same pointer even if
    // another thread calls setShared between them.
    MLScheduledCopyServices* s = gShared.load();
    return s ? *s : headless();
}

// Only the address is stored, so the object must live as long as it is installed; null brings the
// built-in services back.
void MLScheduledCopyServices::setShared(MLScheduledCopyServices* services) { gShared.store(services); }

std::optional<std::string> MLScheduledCopyServices::currentDocumentPath() const
{
    auto doc = MainControllerServices::shared().document();
    if (!doc) return std::nullopt;
    return doc->fileName();
}

std::optional<std::string> MLScheduledCopyServices::currentLogPath() const { return Logger::sharedInstance().logFilePath(); }

void MLScheduledCopyServices::newRunLog() { Logger::sharedInstance().newLog(); }

void MLScheduledCopyServices::appendErrorAndCloseRunLog(const std::string& message)
{
    auto& logger = Logger::sharedInstance();
    logger.log(message, Logger::kError);
    // Save first; closing is refused while the log's file does not exist.
    logger.saveLog();
    logger.closeLog();
}

bool MLScheduledCopyServices::commandProcessorBusy() const { return CommandProcessor::sharedProcessor().busy(); }
