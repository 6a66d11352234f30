/*
 * Turns one support case into form fields, posts them and reads the tracker's answer for a case
 * number. submitIssueUsingToken() checks the token, builds the fields and starts an
 * MLFogBugzHTTPPost with this issue as its delegate; the two httpPost methods then pass the
 * outcome on to the issue's own delegate. The post refers to the issue weakly, so the caller has
 * to keep the issue alive until it hears back.
 */
#include "app/ui/controllers/MLFogBugzIssue.h"

#include "app/ui/controllers/MLFogBugzSessionToken.h"
#include "app/ui/controllers/MakerServers.h"
#include "foundation/Log.h"
#include "foundation/MLRegex.h"

#include <fmt/format.h>

#include <stdexcept>

namespace {

const Log& log() {
    static const Log l = LogFactory::delegate("MLFogBugzIssue");
    return l;
}

// Only an absent value throws; an empty string passes and is sent as it is.
const std::string& required(const MLFogBugzIssue::Text& value, const char* message) {
    if (!value) throw std::logic_error(message);
    return *value;
}

}  // namespace

std::shared_ptr<MLFogBugzIssue> MLFogBugzIssue::issueWithTitle(Text title, Text email, Text computer, Text version,
                                                               Text message) {
    return std::make_shared<MLFogBugzIssue>(std::move(title), std::move(email), std::move(computer), std::move(version),
                                            std::move(message));
}

MLFogBugzIssue::MLFogBugzIssue(Text title, Text email, Text computer, Text version, Text message)
    : title_(std::move(title)),
      email_(std::move(email)),
      computer_(std::move(computer)),
      version_(std::move(version)),
      message_(std::move(message)) {}

// The first fields are the same for each case apart from the token and assignee; the rest come
// from this issue. Attachments go in as paths and are read when the post builds its body, so the
// files must still exist then.
FormFields MLFogBugzIssue::postDictionaryRepresentation(const MLFogBugzSessionToken& token) const {
    FormFields f{
        {"cmd", std::string("new")},
        {"token", token.token().value_or("")},
        {"sProject", std::string("Mirrorlark")},
        {"sCategory", std::string("Inquiry")},
        {"sPersonAssignedTo", MakerServers::supportAssignee()},
        {"ixMailbox", std::string("1")},
        {"press", std::string("submit")},
        {"sTitle", required(title_, "title can not be nil")},
        {"sCustomerEmail", required(email_, "email can not be nil")},
        {"sComputer", required(computer_, "computer can not be nil")},
        {"sVersion", required(version_, "version can not be nil")},
        {"sEvent", required(message_, "message can not be nil")},
    };
    if (!attachments_.empty()) {
        f.emplace_back("nFileCount", std::to_string(attachments_.size()));
        // The field numbers start at 1: two attachments give nFileCount "2", File1 and File2.
        for (size_t i = 0; i < attachments_.size(); ++i)
            f.emplace_back(fmt::format("File{}", i + 1), FormFile{attachments_[i]});
    }
    return f;
}

void MLFogBugzIssue::fail(const MLError& error) {
    if (auto d = delegate_.lock()) d->issueDidFailWithError(*this, error);
}

void MLFogBugzIssue::submitIssueUsingToken(const MLFogBugzSessionToken& token,
                                           std::weak_ptr<MLFogBugzIssueDelegate> delegate) {
    delegate_ = std::move(delegate);
    // Checked before the fields are built, so a bad token is reported to the delegate even when a
    // text is missing. With a valid token a missing text throws std::logic_error to the caller
    // instead.
    if (!token.isValid()) {
        MLError error("MLFogBugzIssue", -1001, "Public support token is invalid");
        log().error(
            fmt::format("submitIssueUsingToken - Public support token is invalid, error = {}", error.describe()));
        fail(error);
        return;
    }
    // weak_from_this() is empty unless a shared_ptr owns the issue, and then no answer would
    // arrive; issueWithTitle() makes one that is owned.
    post_ = MLFogBugzHTTPPost::postWithPayload(postDictionaryRepresentation(token), weak_from_this());
}

// The digits are the second group, counting the whole match as element 0: ixBug="1234" gives
// "1234". The number stays text, so its length has no limit here.
std::optional<std::string> MLFogBugzIssue::caseNumberInAnswer(const std::string& answer) {
    static const MLRegex expression("(.*)ixBug=\"([0-9]+)(.*)");
    auto groups = expression.capturedSubstringsOfString(answer);
    if (!groups || groups->size() < 3) return std::nullopt;
    return (*groups)[2];
}

void MLFogBugzIssue::httpPostDidFinishPost(MLFogBugzHTTPPost&, const std::string& response) {
    // Drops only the issue's own hold; the post passed in lives on until its finished handler
    // returns.
    post_.reset();
    // A refused token comes with a successful HTTP status, so it has to be recognised by the text
    // before a case number is looked for.
    if (response.find("Not logged on") != std::string::npos) {
        MLError error("MLFogBugzIssueHTTPPost", -1001, "Public support token is invalid");
        log().error(
            fmt::format("MLFogBugzHTTPPostDelegate - Public support token is invalid, error = {}", error.describe()));
        fail(error);
        return;
    }
    // An answer without a number is still reported as submitted, with no case number.
    auto caseNumber = caseNumberInAnswer(response);
    if (auto d = delegate_.lock())
        d->issueDidSubmitIssue(*this, caseNumber);
    else
        log().error(
            fmt::format("{}, delegate does not support issue:didSubmitIssue: method", "httpPost:didFinishPost:"));
}

// The connection's own error is replaced by a general one; code -1002 sets it apart from the -1001
// of a bad token.
void MLFogBugzIssue::httpPostDidFailWithError(MLFogBugzHTTPPost&, const MLError&) {
    post_.reset();
    fail(MLError("MLFogBugzIssueHTTPPost", -1002, "Failed while trying to submit issue to Tallowbrook's Servers"));
}
