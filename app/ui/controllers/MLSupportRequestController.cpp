/*
 * Turns a settings package, the user's message and crash reports into a support case, and offers a
 * mail link when filing it fails. send() copies crash reports into the package before it is
 * zipped, archiveMade() attaches the zip and submits the issue, and one of the two issue callbacks
 * receives the answer. prepareSupportRequestForLogFile() must run first, because it sets the
 * package path that everything else works on. Success and failure both go through
 * stopSpinnerAndDismissSheet(), which lets send() run again. The asynchronous steps hold weak
 * references, so the controller must be owned by a shared_ptr.
 */
#include "app/ui/controllers/MLSupportRequestController.h"

#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/MakerServers.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"

#include <QUrl>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace fs = std::filesystem;

namespace {

// The general RFC 5322 address: dot-atoms or a quoted string, at labels of
// letters, digits and hyphens or a bracketed IPv4 or tagged literal.
const std::regex& addressExpression() {
    // Compiled once, on first use. The classes list only a-z, so the caller must pass lower-case
    // text.
    static const std::regex e(
        R"((?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*)"
        R"(|"(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*"))"
        R"(@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)"
        R"(|\[(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"
        R"(|[a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\]))",
        std::regex::ECMAScript | std::regex::optimize);
    return e;
}

}  // namespace

// The token request needs weak_from_this(), which is empty until a shared_ptr owns the object, so
// it can't move into the constructor. A controller made without create() never asks for its token
// here.
std::shared_ptr<MLSupportRequestController> MLSupportRequestController::create() {
    auto controller = std::make_shared<MLSupportRequestController>();
    controller->supportToken_->retrieveToken(controller->weak_from_this());
    return controller;
}

MLSupportRequestController::MLSupportRequestController()
    : supportToken_(MLFogBugzSessionToken::sessionToken()), log_(LogFactory::delegate("MLSupportRequestController")) {}

MLSupportRequestController::~MLSupportRequestController() { removeArchive(); }

// issueType_ is an index into this list, so changing the order changes the kind that an index puts
// in the subject.
const std::vector<std::string>& MLSupportRequestController::issueKinds() {
    static const std::vector<std::string> kinds{"Question", "Problem", "Crash", "Suggestion"};
    return kinds;
}

std::string MLSupportRequestController::subject() const {
    const auto& kinds = issueKinds();
    // The sign is tested before the cast, since -1 would become a huge size_t. Index 1 with
    // summary "Copy stops" ends the subject in "Problem - Copy stops"; -1 or 4 leaves the kind
    // empty.
    std::string kind = issueType_ >= 0 && static_cast<size_t>(issueType_) < kinds.size() ? kinds[issueType_] : "";
    return fmt::format("Mirrorlark: {} - {}", kind, summary_);
}

std::vector<std::string> MLSupportRequestController::emailAccounts() const {
    return MLAppSettings::sharedSettings().activeEmailAccounts();
}

bool MLSupportRequestController::validEmailAddress(const std::string& address) {
    std::string lower = address;
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which bytes above 0x7f can be as plain char. Only this copy is lowered; the address is
    // stored and sent as typed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::regex_match(lower, addressExpression());
}

void MLSupportRequestController::prepareSupportRequestForLogFile(const std::string& logFile, const void* window) {
    // Two levels up from the log is the package: "/S/Job.mlsp/Logs/run.log" gives "/S/Job.mlsp".
    // copyCrashReports() relies on the same layout.
    settingsPath_ = fs::path(logFile).parent_path().parent_path().string();
    replyToAccount_ = MLAppSettings::sharedSettings().emailAddress().value_or("");
    if (view_) view_->beginSheet(window);
}

void MLSupportRequestController::cancel() {
    if (view_) view_->endSheet(0);
}

void MLSupportRequestController::stopSpinnerAndDismissSheet() {
    sending_ = false;
    if (view_) {
        view_->setSpinnerVisible(false);
        view_->endSheet(1);
    }
}

// Returns the lines to append to the message, one paragraph per report handled, or an empty
// string.
std::string MLSupportRequestController::copyCrashReports() {
    std::string lines;
    const fs::path logs = fs::path(settingsPath_) / "Logs";
    auto& settings = MLAppSettings::sharedSettings();
    for (auto [report, format] :
         {std::pair{settings.pathToMirrorlarkCrashLog(), "*** Crash log {} copied to Logs\n\n"},
          std::pair{settings.pathToMLCopyCrashLog(), "*** Crash log {} copied to Logs **\n\n"}}) {
        std::error_code ec;
        if (!report || !fs::exists(*report, ec)) continue;
        fs::path copy = logs / fs::path(*report).filename();
        // A report an earlier request copied is neither copied nor mentioned again.
        if (fs::exists(copy, ec)) continue;
        fs::copy_file(*report, copy, ec);  // a failed copy is no reason to hold the request back
        // The format is a variable chosen per report, so fmt can't check it at compile time and
        // needs fmt::runtime.
        lines += fmt::format(fmt::runtime(format), *report);
    }
    return lines;
}

void MLSupportRequestController::send() {
    // A second press during a running request is ignored.
    if (sending_) return;
    // A bad address returns before sending_ is set and leaves the sheet open, so the user can
    // correct it and send again.
    if (replyToAccount_.empty() || !validEmailAddress(replyToAccount_)) {
        AlertRequest r;
        r.style = AlertStyle::Warning;
        r.messageText = localizedString("MLscheduleInvalidEmailAddress");
        r.informativeText = localizedString("MLscheduleInvalidEmailAddressMessage");
        r.buttons = {"OK"};
        r.window = view_ ? view_->window() : nullptr;
        AlertPresenter::shared().beginSheet(r, [](long) {});
        return;
    }
    sending_ = true;
    if (view_) view_->setSpinnerVisible(true);
    auto& settings = MLAppSettings::sharedSettings();
    settings.setEmailAddress(replyToAccount_);

    std::string body = message_;
    // Must come before compressFileForTransfer(), or the reports would be named in the message but
    // missing from the zip.
    body += copyCrashReports();
    const auto& bundle = platform::Bundle::main();
    issue_ = MLFogBugzIssue::issueWithTitle(
        subject(), replyToAccount_,
        fmt::format("{} - {}", settings.computerModel().value_or("Unknown"),
                    settings.systemVersion().stringRepresentation()),
        fmt::format("{} (v{})", bundle.shortVersionString(), bundle.bundleVersion()), body);
    // If the controller is gone when the zip finishes, the result is dropped; its destructor has
    // already removed the folder.
    compressFileForTransfer(settingsPath_, [weak = weak_from_this()](std::optional<fs::path> archive) {
        if (auto self = weak.lock()) self->archiveMade(std::move(archive));
    });
}

void MLSupportRequestController::archiveMade(std::optional<fs::path> archive) {
    if (!archive) {
        // The case goes nowhere without the settings it is about.
        stopSpinnerAndDismissSheet();
        showFailureAlert();
        return;
    }
    issue_->addAttachment(*archive);
    // The token requested in create() may have failed or not arrived yet. The request then ends
    // like any other failure.
    if (supportToken_->isValid()) {
        // The archive stays on disk here, for the upload; the issue callbacks remove it.
        issue_->submitIssueUsingToken(*supportToken_, weak_from_this());
        return;
    }
    removeArchive();
    stopSpinnerAndDismissSheet();
    showFailureAlert();
}

std::string MLSupportRequestController::archiveName(const std::string& replyAddress, const std::string& packagePath) {
    // A trailing slash would make filename() empty, so "/S/Job.mlsp/" is cut to "/S/Job.mlsp" and
    // the name ends in "Job.mlsp.zip".
    std::string package = packagePath;
    while (package.size() > 1 && package.back() == '/') package.pop_back();
    std::string name = fmt::format("{} - {}", replyAddress, fs::path(package).filename().string());
    // The name comes from what the user typed: no folder separators, no
    // control characters, nothing that reads as an option.
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    if (!name.empty() && name.front() == '-') name.front() = '_';
    // With ".zip" the name is at most 204 bytes, within the 255 that common file systems allow.
    if (name.size() > 200) name.resize(200);
    return name + ".zip";
}

// The completion runs at once, inside this call, when there is no folder or package, and otherwise
// later on the main queue.
void MLSupportRequestController::compressFileForTransfer(const std::string& packagePath,
                                                         std::function<void(std::optional<fs::path>)> completion) {
    removeArchive();
    auto folder = MLAppSettings::sharedSettings().pathToScratchDirectory();
    std::error_code ec;
    if (!folder || !fs::is_directory(packagePath, ec)) {
        log_.error(fmt::format("Failed to compress settings for support request, file={}", packagePath));
        completion(std::nullopt);
        return;
    }
    // Recorded before zip starts, so that a partial archive is removed too. removeArchive()
    // deletes this whole folder, so nothing else may be kept in it.
    archiveFolder_ = *folder;
    fs::path archive = fs::path(*folder) / archiveName(replyToAccount_, packagePath);
    // The package's contents, links kept as links, from inside the package.
    ProcessRunner zip("/usr/bin/zip", {"-r", "-q", "-y", archive.string(), "."});
    zip.withCurrentDirectory(packagePath);
    auto done = std::make_shared<std::function<void(std::optional<fs::path>)>>(std::move(completion));
    // Neither lambda captures the controller, which may be destroyed while zip runs.
    zip.start([done, archive, packagePath](const platform::TaskResult& result, ProcessRunner::Lines lines) {
        // A zip ended by a signal counts as failed, like a nonzero exit code.
        const bool ok = result.status.exited && result.status.exitCode == 0;
        // The completion touches the view and alerts, so it is moved to the main queue.
        platform::dispatch::Queue::main().async([done, archive, packagePath, ok, lines = std::move(lines)] {
            static const Log log = LogFactory::delegate("MLSupportRequestController-compressFileForTransfer");
            std::string output;
            for (const auto& l : lines.value_or(std::vector<std::string>{})) output += l + "\n";
            log.debug(output);
            if (!ok) log.error(fmt::format("Failed to compress settings for support request, file={}", packagePath));
            (*done)(ok ? std::optional(archive) : std::nullopt);
        });
    });
}

// Resetting archiveFolder_ makes a repeated call do nothing, so the callbacks and the destructor
// can all call it. The error_code overload keeps a failed removal from throwing out of the
// destructor.
void MLSupportRequestController::removeArchive() {
    if (!archiveFolder_) return;
    std::error_code ec;
    fs::remove_all(*archiveFolder_, ec);
    archiveFolder_.reset();
}

// Only logged: the user hears of it when a later send finds the token invalid.
void MLSupportRequestController::sessionDidFailWithError(MLFogBugzSessionToken& token, const MLError& error) {
    log_.error(fmt::format("{}, failed to retrieve token due to error {}",
                           "session:didFailWithError:", token.withoutToken(error.describe())));
}

void MLSupportRequestController::issueDidSubmitIssue(MLFogBugzIssue& issue, const std::optional<std::string>& number) {
    removeArchive();
    if (!number) {
        // An answer that names no case filed none.
        issueDidFailWithError(issue, MLError("MLFogBugzIssueHTTPPost", -1002,
                                             "Failed while trying to submit issue to Tallowbrook's Servers"));
        return;
    }
    // The sheet is closed before the alert begins, and the alert is given no window, unlike the
    // address alert in send().
    stopSpinnerAndDismissSheet();
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = localizedString("successfulSupportRequestTitle");
    r.informativeText = stringWithFormat(localizedString("successfulSupportRequestMessage"), {*number});
    r.buttons = {"OK"};
    AlertPresenter::shared().beginSheet(r, [](long) {});
}

void MLSupportRequestController::issueDidFailWithError(MLFogBugzIssue&, const MLError& error) {
    log_.error(fmt::format("{}, error={}", "issue:didFailWithError:", supportToken_->withoutToken(error.describe())));
    removeArchive();
    stopSpinnerAndDismissSheet();
    showFailureAlert();
}

void MLSupportRequestController::showFailureAlert() {
    AlertRequest r;
    r.style = AlertStyle::Critical;
    r.messageText = localizedString("unsuccessfulSupportRequestTitle");
    r.informativeText = localizedString("unsuccessfulSupportRequestMessage");
    r.buttons = {"Yes", "No"};
    AlertPresenter::shared().beginSheet(r, [weak = weak_from_this()](long response) {
        if (auto self = weak.lock()) self->sendFailedAlertSheetDidEnd(response);
    });
}

void MLSupportRequestController::sendFailedAlertSheetDidEnd(long returnCode) {
    // The first button is "Yes"; "No" ends the matter without opening a link.
    if (returnCode != kAlertFirstButtonReturn) return;
    // Escaped as ASCII; the subject whole, so that nothing in it reads as
    // another field of the link.
    auto escape = [](const std::string& text, const char* keep) {
        return QUrl::toPercentEncoding(QString::fromStdString(text), keep).toStdString();
    };
    // The address keeps "@" and "+" as they are, while the subject keeps neither: "A & B" becomes
    // "A%20%26%20B". The link carries only the subject, not the message or the archive.
    std::string url =
        fmt::format("mailto:{}?subject={}", escape(MakerServers::feedbackAddress(), "@+"), escape(subject(), ""));
    if (openURL) openURL(url);
}
