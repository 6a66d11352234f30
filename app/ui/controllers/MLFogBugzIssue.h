#pragma once
// One new case for the issue tracker: its title, the customer's e-mail, the
// computer and version texts, the message and the files attached; sent once
// as the form fields of a new case, with the support token.
//
//   auto issue = MLFogBugzIssue::issueWithTitle(title, email, computer, version, message);
//   issue->addAttachment(zip);
//   issue->submitIssueUsingToken(*token, weakDelegate);   // ... issueDidSubmitIssue(case number)
#include "app/ui/controllers/MLFogBugzHTTPPost.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLFogBugzIssue;
class MLFogBugzSessionToken;

class MLFogBugzIssueDelegate {
public:
    virtual ~MLFogBugzIssueDelegate() = default;
    // The case number from the tracker's answer (none when it names none).
    virtual void issueDidSubmitIssue(MLFogBugzIssue&, const std::optional<std::string>& /*caseNumber*/) {}
    virtual void issueDidFailWithError(MLFogBugzIssue&, const MLError& /*error*/) {}
};

class MLFogBugzIssue : public MLFogBugzHTTPPostDelegate, public std::enable_shared_from_this<MLFogBugzIssue> {
public:
    using Text = std::optional<std::string>;
    static std::shared_ptr<MLFogBugzIssue> issueWithTitle(Text title, Text email, Text computer, Text version,
                                                          Text message);
    MLFogBugzIssue() = default;
    MLFogBugzIssue(Text title, Text email, Text computer, Text version, Text message);

    void addAttachment(const std::filesystem::path& file) { attachments_.push_back(file); }
    const std::vector<std::filesystem::path>& attachments() const { return attachments_; }

    // The fields of a new case; a missing title, e-mail, computer, version or
    // message is a programming error (std::logic_error "title can not be nil", ...).
    FormFields postDictionaryRepresentation(const MLFogBugzSessionToken& token) const;
    // Posts the case with a valid token; without one reports the failure at once.
    void submitIssueUsingToken(const MLFogBugzSessionToken& token, std::weak_ptr<MLFogBugzIssueDelegate> delegate);

    // The case number in a tracker's answer.
    static std::optional<std::string> caseNumberInAnswer(const std::string& answer);

    const Text& title() const { return title_; }
    const Text& email() const { return email_; }
    const Text& computer() const { return computer_; }
    const Text& version() const { return version_; }
    const Text& message() const { return message_; }

    // MLFogBugzHTTPPostDelegate
    void httpPostDidFinishPost(MLFogBugzHTTPPost&, const std::string& response) override;
    void httpPostDidFailWithError(MLFogBugzHTTPPost&, const MLError& error) override;

private:
    void fail(const MLError& error);
    Text title_, email_, computer_, version_, message_;
    std::vector<std::filesystem::path> attachments_;
    std::weak_ptr<MLFogBugzIssueDelegate> delegate_;
    std::shared_ptr<MLFogBugzHTTPPost> post_;
};
