/*
 * Walks a prepared plan as a chain of small steps driven by the agent's answers. start() resets
 * the counters and schedules next(), which enters one phase, enters one action or sends one
 * command per call. Entering a phase or an action schedules the following step itself, while a
 * sent command waits until parseStdOut() sees the done marker. The counters, parser_ and the two
 * command texts are shared between next() and the output handlers, so they describe the command
 * now running. status_ gates the chain: once it is no longer Running, a step already scheduled has
 * no effect.
 */
#include "app/session/runs/CommandProcessor.h"

#include "app/session/logs/Logger.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLSharedExecutionQueue.h"

#include <fmt/format.h>

#include <chrono>

using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {
using namespace std::chrono_literals;
}  // namespace

CommandProcessor& CommandProcessor::sharedProcessor() {
    // Allocated with new and not deleted, so its destructor does not run at program exit and the
    // reference stays valid during static destruction.
    static CommandProcessor* p = new CommandProcessor;  // the application's one processor
    return *p;
}

CommandProcessor::CommandProcessor()
    : log_(LogFactory::utility("CommandProcessor")),
      execQueue_(MLSharedExecutionQueue::sharedInstance().addAncestorQueueWithLabel(kCommandQueueLabel)) {
    auto& nc = platform::NotificationCenter::defaultCenter();
    observers_.push_back(nc.addObserver(
        AuthTaskController::kStandardOutputNotification, nullptr,
        [this](const platform::Notification& n) {
            // The pointer form of any_cast gives null when the object holds another type, so such
            // a notification is ignored instead of throwing.
            if (auto* lines = std::any_cast<std::vector<std::string>>(&n.object)) parseStdOut(*lines);
        },
        this));
    observers_.push_back(nc.addObserver(
        AuthTaskController::kStandardErrorNotification, nullptr,
        [this](const platform::Notification& n) {
            if (auto* lines = std::any_cast<std::vector<std::string>>(&n.object)) parseStdErr(*lines);
        },
        this));
}

CommandProcessor::~CommandProcessor() {
    AuthTaskController::sharedTask().stopTask();
    // The observers capture this, so they must be gone before the object is.
    for (auto t : observers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
}

void CommandProcessor::_setTranscript(MLTranscript prepared) {
    transcript_ = std::move(prepared);
    // Idle also keeps next() from following phase_ and action_, which may still point into the
    // replaced plan until start() clears them.
    status_ = Idle;
    logCommands_ = MLAppSettings::sharedSettings().logCommands();
}

const std::vector<std::string>& CommandProcessor::necessaryFiles() const {
    static const std::vector<std::string> none;
    return transcript_ ? transcript_->necessaryFiles : none;
}

int CommandProcessor::runMode() const {
    if (runModeOverride_) return *runModeOverride_;
    return MLAppSettings::sharedSettings().runMode();
}

void CommandProcessor::logInfo(const std::string& text) { Logger::sharedInstance().log(text, Logger::kInfo); }

void CommandProcessor::start() {
    if (!transcript_) {
        log_.error("Attempt to start command processor without setting transcript...");
        return;
    }
    auto document = MainControllerServices::shared().document();
    executionContext_ = PlaceholderResolver::makeForSettings(document);
    // Run mode 4 sends commands exactly as the plan writes them, so it alone can start without a
    // context. In other modes the return comes before any notification, and status_ stays as it
    // was.
    if (!executionContext_ && runMode() != 4) {
        log_.fault(fmt::format("InvalidExecutionContext - failed to instantiate execution context for settings: {}",
                               document ? document->path() : std::string("(null)")));
        return;
    }
    sendNotification(kTranscriptStartNotification);
    phaseIter_.reset();
    actionIter_.reset();
    commandIter_.reset();
    phase_ = nullptr;
    action_ = nullptr;
    // The iterators hold the index of the next item, while the cur counters count the items
    // already entered. With the other two iterators cleared, the first next() can only enter a
    // phase or end the run.
    phaseIter_ = 0;
    totalPhases_ = transcript_->phaseList.size();
    curPhase_ = curAction_ = curCommand_ = 0;
    percentCommand_ = 0;
    status_ = Running;
    enqueueNext();
}

void CommandProcessor::enqueueNext() {
    platform::dispatch::Queue::main().after(500ms, [this] { next(); });
}

// Tries the innermost level first: a remaining command, then a remaining action, then a remaining
// phase, else the end. One phase with one action of two commands takes five calls: phase, action,
// command, command, stop().
void CommandProcessor::next() {
    // A step that was scheduled before a halt (or before the last step ended
    // the run) does nothing: it must neither send a command nor report a run
    // that was stopped as complete.
    if (status_ != Running || !transcript_) return;

    if (action_ && commandIter_ && *commandIter_ < action_->commandList.size()) {
        const TranscriptCommand& cmd = action_->commandList[(*commandIter_)++];
        std::optional<std::string> toSend;
        if (runMode() == 4) {
            toSend = cmd.command;
        } else {
            // Stays the result when there is no context, which can happen if the run mode leaves 4
            // after the run has started.
            std::expected<std::string, MLError> resolved =
                std::unexpected(MLError("ExecutionContext", 1, "no execution context"));
            // The block owns copies of everything it uses. If executionContext_ is replaced while
            // the main queue drains, this resolution still finishes with the context it began
            // with.
            auto context = executionContext_;
            auto semaphore = std::make_shared<platform::dispatch::Semaphore>(0);
            auto result = std::make_shared<std::expected<std::string, MLError>>(std::move(resolved));
            std::vector<Token> tokens = cmd.placeholderTokens();
            execQueue_.async([context, tokens, result, semaphore] {
                if (context) *result = context->resolveSymbolsWithTokens(tokens);
                semaphore->signal();
            });
            if (platform::dispatch::isMainThread()) {
                // The main thread keeps its run loop going meanwhile: output
                // lines, timers and the interface are served.
                while (!semaphore->waitFor(1ms)) platform::dispatch::drainMainQueue();
            } else {
                semaphore->wait();
            }
            if (*result)
                toSend = **result;
            else {
                // The plan's own text is recorded, since no filled command exists. toSend stays
                // empty, so the status is still updated below but nothing goes to the agent.
                writeErrorToLogAndDiagnostics(cmd.command, result->error().localizedDescription);
                sendNotification(kCommandFailedNotification);
            }
            if (status_ != Running) return;  // halted while the placeholders were filled
        }
        command_ = toSend.value_or(std::string());
        symbolicCommand_ = cmd.command;
        infoMsg_ = cmd.infoMsg;
        logInfo(fmt::format("......COMMAND => {}\n", infoMsg_));
        percentCommand_ = 0;
        curCommand_ += 1;
        // Must come before sending, so that the first output line of this command does not meet
        // values left by the previous one.
        resetParseState();
        parser_ = cmd.parseMethod;
        if (parser_) {
            if (!hasParseMethod(*parser_))
                log_.default_(fmt::format("***WARNING:  parse delegate method {} not found.  It will not be invoked.\n",
                                          *parser_));
            // Set before any output arrives, so that the status update below already carries the
            // negative value.
            if (*parser_ == "shortIndeterminate:")
                percentCommand_ = -1;
            else if (*parser_ == "indeterminate:")
                percentCommand_ = -10;
        }
        if (logCommands_) {
            logInfo(fmt::format("      ==>{}\n", symbolicCommand_));
            logInfo(fmt::format("      ++>{}\n", command_));
            log_.default_(fmt::format("next - COMMAND: {}\n", command_));
        }
        sendNotification(kCommandStatusUpdateNotification);
        // A command whose placeholders could not be filled never reaches the agent.
        if (toSend) {
            if (sender_)
                sender_(command_);
            else
                AuthTaskController::sharedTask().runCommand(command_);
        }
        // No step is scheduled here; the done marker in the command's output does that.
        return;
    }
    if (phase_ && actionIter_ && *actionIter_ < phase_->actionList.size()) {
        action_ = &phase_->actionList[(*actionIter_)++];
        logInfo(fmt::format("...ACTION: {}\n", action_->activeText()));
        curAction_ += 1;
        commandIter_ = 0;
        totalCommandsPerAction_ = action_->commandList.size();
        curCommand_ = 0;
        sendNotification(kActionStartNotification);
        enqueueNext();
        return;
    }
    if (phaseIter_ && *phaseIter_ < transcript_->phaseList.size()) {
        phase_ = &transcript_->phaseList[(*phaseIter_)++];
        // A phase just entered has no action yet. Clearing both keeps next() out of the command
        // branch until an action is taken.
        action_ = nullptr;
        commandIter_.reset();
        logInfo(fmt::format("PHASE: {}\n", phase_->phase));
        actionIter_ = 0;
        totalActionsPerPhase_ = phase_->actionList.size();
        curPhase_ += 1;
        curAction_ = 0;
        sendNotification(kPhaseStartNotification);
        enqueueNext();
        return;
    }
    stop();
    phaseIter_.reset();
}

// The counters keep their final values for these last two notifications.
void CommandProcessor::stop() {
    percentCommand_ = 1;
    sendNotification(kCommandStatusUpdateNotification);
    sendNotification(kTranscriptCompleteNotification);
    status_ = Idle;
}

void CommandProcessor::haltProcessing() {
    if (status_ != Running) return;
    // Set before the agent is stopped, so a done marker delivered later can schedule a step but
    // not continue the run. A second halt returns above and sends no second notification.
    status_ = Halted;
    AuthTaskController::sharedTask().stopTask();
    sendNotification(kTranscriptAbortedNotification);
}

void CommandProcessor::sendNotification(const std::string& name) {
    // The values are copied now, so later changes to the counters do not alter a notification
    // still in the queue.
    Dict info{{"Phase", Value::unsignedInteger(curPhase_)},
              {"Action", Value::unsignedInteger(curAction_)},
              {"Command", Value::unsignedInteger(curCommand_)},
              {"PercentComplete", Value(percentCommand_)}};
    if (statusDetail_) info.set("Status", *statusDetail_);
    platform::Notification n;
    n.name = name;
    n.sender = this;
    n.object = Value(std::move(info));
    platform::NotificationCenter::defaultCenter().enqueue(std::move(n), platform::PostingStyle::AsSoonAsPossible,
                                                          platform::NoCoalescing);
    // A status detail travels with one notification only; the next one has none unless it is set
    // again.
    statusDetail_.reset();
}

void CommandProcessor::writeErrorToLog(const std::string& text) {
    Logger::sharedInstance().log(fmt::format("***ERROR OCCURRED: {}\n\n", text), Logger::kError);
}

void CommandProcessor::writeErrorToDiagnostics(const std::string& command, const std::string& message) {
    auto& logger = Logger::sharedInstance();
    auto text = logger.readDiagnostics();
    // Without an existing diagnostics text nothing is written; otherwise the whole text is read,
    // extended and written back.
    if (!text) return;
    std::string context = executionContext_ ? executionContext_->debugDescription() : std::string();
    *text += "\n*** Offending command & log error message ***\n\n";
    *text += fmt::format("    COMMAND: {}\n", command);
    *text += fmt::format("    ERROR  : {}\n\n", message);
    *text += fmt::format("    MUTABLE SYMBOL CONTEXT: \n{}\n", context);
    logger.writeDiagnostics(*text);
}

void CommandProcessor::writeErrorToLogAndDiagnostics(const std::string& command, const std::string& message) {
    writeErrorToDiagnostics(command, message);
    writeErrorToLog(message);
}

// The marker is only noted inside the loop and acted on after it. Lines that follow it in the same
// batch are still parsed, and several markers in one batch schedule a single step.
void CommandProcessor::parseStdOut(const std::vector<std::string>& lines) {
    bool done = false;
    for (const auto& line : lines) {
        if (line.find(kDoneMarker) != std::string::npos) {
            done = true;
            if (parser_ && *parser_ == "infoMsg:") {
                infoMsg(nullptr);
                sendNotification(kCommandStatusUpdateNotification);
            }
            continue;
        }
        if (line.empty()) continue;
        // Lines without a known parse method go to the run log as they are, and the percentage
        // becomes -1.
        if (parser_ && invokeParseMethod(*parser_, &line)) {
            sendNotification(kCommandStatusUpdateNotification);
        } else {
            logInfo(fmt::format("      {}\n", line));
            percentCommand_ = -1;
        }
    }
    if (done) {
        // Both counters start at 1 for the first item, so equality means the last one. After
        // command 3 of 3 in action 2 of 2, the action's completion is sent first, then the
        // phase's.
        if (curCommand_ >= totalCommandsPerAction_) {
            sendNotification(kActionCompleteNotification);
            if (curAction_ >= totalActionsPerPhase_) sendNotification(kPhaseCompleteNotification);
        }
        enqueueNext();
    }
}

// Each line enters the diagnostics twice, once with the plan's command and once with the filled
// one, but the log once. The whole batch gives one failure notification, and status_ is not
// changed here.
void CommandProcessor::parseStdErr(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        writeErrorToDiagnostics(symbolicCommand_, line);
        writeErrorToDiagnostics(command_, line);
        writeErrorToLog(line);
    }
    sendNotification(kCommandFailedNotification);
}
