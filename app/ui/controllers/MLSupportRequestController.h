#pragma once
// The support request: a form, shown as a sheet on the window of a run log,
// asks for the reply address, the kind of issue, a summary and a message;
// Send packs the whole settings package of that run (with the newest crash
// reports of the application and of the copy engine copied into its logs)
// into a zip archive in a private temporary folder and files it with the
// message as a new case in the maker's issue tracker. The archive is removed
// once the upload is over. When the tracker cannot be reached the user is
// offered an e-mail instead. The tracker's token is fetched when the
// controller is made.
//
// Nothing here waits: the archive tool and the network report to
// continuations on the main thread; alerts go through AlertPresenter.
#include "app/ui/controllers/MLFogBugzIssue.h"
#include "app/ui/controllers/MLFogBugzSessionToken.h"
#include "foundation/Log.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLSupportRequestController;

// The form on screen; its fields are bound to the controller's values.
class SupportRequestFormView {
public:
    virtual ~SupportRequestFormView() = default;
    // Shows the form, filled from the controller, as a sheet on `window`.
    virtual void beginSheet(const void* window) = 0;
    // Takes the form down (0 cancelled, 1 sent).
    virtual void endSheet(long returnCode) = 0;
    // The busy indicator: shown and turning, or stopped and hidden.
    virtual void setSpinnerVisible(bool visible) = 0;
    // The form's own window (the invalid-address alert is its sheet).
    virtual const void* window() const = 0;
};

class MLSupportRequestController : public MLFogBugzSessionTokenDelegate,
                                   public MLFogBugzIssueDelegate,
                                   public std::enable_shared_from_this<MLSupportRequestController> {
public:
    // Makes the controller and starts fetching the token.
    static std::shared_ptr<MLSupportRequestController> create();
    MLSupportRequestController();
    ~MLSupportRequestController() override;

    // The issue kinds of the pop-up, by index (issueType).
    static const std::vector<std::string>& issueKinds();

    // The form's view (the application's widget, or a test's).
    void setView(std::unique_ptr<SupportRequestFormView> view) { view_ = std::move(view); }
    SupportRequestFormView* view() const { return view_.get(); }
    // Opens a URL with the desktop (the failure alert's e-mail).
    std::function<void(const std::string& url)> openURL;

    // The request about the settings package of the run log at `logFile`
    // (".../Package/Logs/log"); the form is a sheet on `window`.
    void prepareSupportRequestForLogFile(const std::string& logFile, const void* window = nullptr);
    // "Mirrorlark: %@ - %@": the selected kind's title and the summary.
    std::string subject() const;
    std::vector<std::string> emailAccounts() const;
    static bool validEmailAddress(const std::string& address);
    void send();
    void cancel();
    void stopSpinnerAndDismissSheet();

    // The zip archive of a settings package, made in a new private folder;
    // the completion (on the main thread) gets its path, or none when the
    // archive could not be made.
    void compressFileForTransfer(const std::string& packagePath,
                                 std::function<void(std::optional<std::filesystem::path>)> completion);
    // The archive's file name for a reply address and a package.
    static std::string archiveName(const std::string& replyAddress, const std::string& packagePath);

    // Bound values.
    int issueType() const { return issueType_; }
    void setIssueType(int t) { issueType_ = t; }
    const std::string& summary() const { return summary_; }
    void setSummary(std::string s) { summary_ = std::move(s); }
    const std::string& message() const { return message_; }
    void setMessage(std::string m) { message_ = std::move(m); }
    const std::string& replyToAccount() const { return replyToAccount_; }
    void setReplyToAccount(std::string a) { replyToAccount_ = std::move(a); }
    const std::string& settingsPath() const { return settingsPath_; }
    const std::shared_ptr<MLFogBugzSessionToken>& supportToken() const { return supportToken_; }
    const std::shared_ptr<MLFogBugzIssue>& issue() const { return issue_; }
    bool isSending() const { return sending_; }

    // Token and case delegates.
    void sessionDidRetrieveToken(MLFogBugzSessionToken&, const std::string&) override {}
    void sessionDidFailWithError(MLFogBugzSessionToken&, const MLError& error) override;
    void issueDidSubmitIssue(MLFogBugzIssue&, const std::optional<std::string>& caseNumber) override;
    void issueDidFailWithError(MLFogBugzIssue&, const MLError& error) override;

private:
    // The crash reports copied into the package's logs, as lines of the body.
    std::string copyCrashReports();
    void archiveMade(std::optional<std::filesystem::path> archive);
    void showFailureAlert();
    void sendFailedAlertSheetDidEnd(long returnCode);
    void removeArchive();

    int issueType_ = 1;
    std::string summary_, message_, replyToAccount_, settingsPath_;
    std::shared_ptr<MLFogBugzIssue> issue_;
    std::shared_ptr<MLFogBugzSessionToken> supportToken_;
    std::unique_ptr<SupportRequestFormView> view_;
    std::optional<std::filesystem::path> archiveFolder_;
    bool sending_ = false;
    Log log_;
};
