// The issue-tracker client: the multipart body byte for byte, its boundary,
// the token file deciphered (as openssl enciphers it), the token's
// validation and a new case against an HTTPS loopback server whose requests
// are read back field by field, the tracker's refusals ("Not logged on",
// error code 3) and HTTP errors as failures, and the token in no log.
#include "app/ui/tests/MakerServersTestSupport.h"

#include "app/ui/controllers/MLFogBugzHTTPPost.h"
#include "app/ui/controllers/MLFogBugzIssue.h"
#include "app/ui/controllers/MLFogBugzSessionToken.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mluitest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A support case is followed from its form fields to the tracker's answer: a multipart body is
// built, a token is downloaded, deciphered and validated, and a case is posted with it.
// FakeTracker plays the server and keeps the requests, which the tests parse back into parts.
// Answers come while the event loop turns, so the two delegates record them and the tests wait for
// answered() before reading an outcome. A token has to be fetched before a case is submitted, or
// the case is refused without a request. Token and case exchanges also search the log for the
// token.
struct TokenDelegate : MLFogBugzSessionTokenDelegate {
    void sessionDidRetrieveToken(MLFogBugzSessionToken&, const std::string& t) override { token = t; }
    void sessionDidFailWithError(MLFogBugzSessionToken&, const MLError& e) override { error = e; }
    // Either outcome ends the wait, so a failure shows up at once and not as a timeout.
    bool answered() const { return token || error; }
    std::optional<std::string> token;
    std::optional<MLError> error;
};

// Success is kept apart from the case number, because the number is optional and an empty one
// would not tell a filed case from one still under way.
struct IssueDelegate : MLFogBugzIssueDelegate {
    void issueDidSubmitIssue(MLFogBugzIssue&, const std::optional<std::string>& n) override {
        submitted = true;
        caseNumber = n;
    }
    void issueDidFailWithError(MLFogBugzIssue&, const MLError& e) override { error = e; }
    bool answered() const { return submitted || error; }
    bool submitted = false;
    std::optional<std::string> caseNumber;
    std::optional<MLError> error;
};

// A token fetched and checked against the tracker.
std::shared_ptr<MLFogBugzSessionToken> fetchToken(std::shared_ptr<TokenDelegate>& delegate) {
    auto token = MLFogBugzSessionToken::sessionToken();
    // The delegate goes back to the caller through the parameter, so that the caller can read the
    // token or the error after the wait.
    delegate = std::make_shared<TokenDelegate>();
    token->retrieveToken(delegate);
    // GoogleTest's ASSERT macros can't be used in a function that returns a value. After a timeout
    // the token is still returned, so callers check the delegate or isValid() themselves.
    EXPECT_TRUE(runUntil([&] { return delegate->answered(); }, 30s));
    return token;
}

// The filed case is compared with these texts word for word, so a change here needs the same
// change in the expected fields of IsFiledWithEveryFieldAndItsFile.
std::shared_ptr<MLFogBugzIssue> sampleIssue() {
    return MLFogBugzIssue::issueWithTitle("Mirrorlark: Problem - It stopped", "me@example.com",
                                          "QEMU Standard PC - 12.0", "1.0.0 (v100)", "The copy stopped at 40%.\n");
}

TEST(MultipartBody, IsWrittenFieldByFieldWithTheClosingBoundary) {
    mltest::TempDir dir("mlui-multipart");
    // The length of 13 keeps the zero byte and what follows it; without it the string would end
    // after "zip", at 7 bytes. The expected body needs its s suffix for the same reason.
    mltest::writeFile(dir / "report.zip", std::string("PK\x03\x04zip\0bytes", 13));
    FormFields fields{{"cmd", std::string("new")},
                      {"File1", FormFile{dir / "report.zip"}},
                      {"blob", FormData{"\x01\x02"}},
                      {"sEvent", std::string("two\r\nlines")}};
    auto body = MLFogBugzHTTPPost::dataForPOSTWithDictionary(fields, "BOUND");
    ASSERT_TRUE(body);
    // Values go in unescaped, even the line break inside sEvent, and each is followed by its own
    // CRLF. A file part shows the file's name without its folder, raw data uses its field name as
    // file name, and the last boundary ends in two extra hyphens.
    EXPECT_EQ(*body,
              "--BOUND\r\n"
              "Content-Disposition: form-data; name=\"cmd\"\r\n\r\n"
              "new\r\n"
              "--BOUND\r\n"
              "Content-Disposition: form-data; name=\"File1\"; filename=\"report.zip\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"
              "PK\x03\x04zip\0bytes\r\n"
              "--BOUND\r\n"
              "Content-Disposition: form-data; name=\"blob\"; filename=\"blob\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"
              "\x01\x02\r\n"
              "--BOUND\r\n"
              "Content-Disposition: form-data; name=\"sEvent\"\r\n\r\n"
              "two\r\nlines\r\n"
              "--BOUND--\r\n"s);
    // An attachment that can't be read gives no body at all, so a case can't go out with its file
    // silently left out.
    EXPECT_EQ(MLFogBugzHTTPPost::dataForPOSTWithDictionary({{"File1", FormFile{dir / "missing.zip"}}}, "B"),
              std::nullopt);
}

TEST(MultipartBody, BoundaryNeverOccursInTheContent) {
    mltest::TempDir dir("mlui-multipart");
    const std::string usual = MLFogBugzHTTPPost::kBoundary;
    EXPECT_EQ(MLFogBugzHTTPPost::boundaryForFields({{"sEvent", std::string("plain")}}), usual);
    // The usual boundary is planted in a text, in raw data and in a file's content, so all three
    // kinds of value have to be searched. The comma operator writes a.zip before the fields that
    // name it are built.
    for (const FormFields& fields :
         {FormFields{{"sEvent", "pasted: --" + usual + "\r\n"}}, FormFields{{"blob", FormData{"xx" + usual + "yy"}}},
          (mltest::writeFile(dir / "a.zip", "PK" + usual), FormFields{{"File1", FormFile{dir / "a.zip"}}})}) {
        auto boundary = MLFogBugzHTTPPost::boundaryForFields(fields);
        ASSERT_TRUE(boundary);
        EXPECT_NE(*boundary, usual);
        auto body = MLFogBugzHTTPPost::dataForPOSTWithDictionary(fields, *boundary);
        ASSERT_TRUE(body);
        auto parts = parseMultipart(*body, *boundary);
        ASSERT_TRUE(parts) << "the body splits only at its own boundary";
        // One field has to come back as one part: had the planted boundary been taken for a
        // separator, the split would differ.
        EXPECT_EQ(parts->size(), 1u);
    }
}

TEST(SupportTokenFile, DeciphersToTheTrimmedToken) {
    const std::string key = "00112233445566778899aabbccddeeff", iv = "0f0e0d0c0b0a09080706050403020100";
    // White space around the token is trimmed after deciphering, so a file made from a text with a
    // line end gives the same token as one without.
    for (const char* plain : {"tok3n-XYZ", "tok3n-XYZ\n", "  tok3n-XYZ\r\n\t"}) {
        std::string file = supportTokenFile(plain, key, iv);
        EXPECT_EQ(MLFogBugzSessionToken::decipherToken(file, key, iv), "tok3n-XYZ") << plain;
        // Line ends and other characters outside Base64 are skipped.
        EXPECT_EQ(MLFogBugzSessionToken::decipherToken("*" + file + "\n\n", key, iv), "tok3n-XYZ") << plain;
    }
    std::string file = supportTokenFile("tok3n-XYZ", key, iv);
    // A wrong key of the right length, a key of only 2 bytes and an empty file each give nullopt,
    // never an empty or garbled token.
    EXPECT_EQ(MLFogBugzSessionToken::decipherToken(file, "ffeeddccbbaa99887766554433221100", iv), std::nullopt);
    EXPECT_EQ(MLFogBugzSessionToken::decipherToken(file, "0011", iv), std::nullopt);
    EXPECT_EQ(MLFogBugzSessionToken::decipherToken("", key, iv), std::nullopt);
}

TEST(TrackerCase, FieldsOfANewCase) {
    MakerServersWorld world;
    (void)MLAppSettings::sharedSettings().defaults().setString("Pat Helpdesk", MakerServers::kSupportAssigneeKey);
    auto token = MLFogBugzSessionToken::sessionToken();
    auto issue = sampleIssue();
    // Only the names are kept, in their order, so the comparison below also fixes the order of the
    // fields.
    auto names = [](const FormFields& f) {
        std::vector<std::string> n;
        for (const auto& [name, value] : f) n.push_back(name);
        return n;
    };
    FormFields f = issue->postDictionaryRepresentation(*token);
    EXPECT_EQ(names(f),
              (std::vector<std::string>{"cmd", "token", "sProject", "sCategory", "sPersonAssignedTo", "ixMailbox",
                                        "press", "sTitle", "sCustomerEmail", "sComputer", "sVersion", "sEvent"}))
        << "no attachment: no nFileCount, no file";
    // Index 4 is sPersonAssignedTo, the fifth name above; its value comes from the setting stored
    // at the start of the test.
    EXPECT_EQ(std::get<std::string>(f[4].second), "Pat Helpdesk");
    issue->addAttachment("/tmp/a.zip");
    f = issue->postDictionaryRepresentation(*token);
    // One attachment adds two fields to the twelve: the count at index 12 and the file at index
    // 13.
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[12].first, "nFileCount");
    EXPECT_EQ(std::get<std::string>(f[12].second), "1");
    EXPECT_EQ(f[13].first, "File1");
    // The test never creates this file. The fields hold just its path, and the content is needed
    // only once a body is made.
    EXPECT_EQ(std::get<FormFile>(f[13].second).path, "/tmp/a.zip");

    struct Missing {
        MLFogBugzIssue::Text title, email, computer, version, message;
        const char* error;
    };
    // Each row leaves out one text and fills in the other four, so the message has to name the
    // very one that is missing.
    for (const Missing& m : {Missing{std::nullopt, "e", "c", "v", "m", "title can not be nil"},
                             Missing{"t", std::nullopt, "c", "v", "m", "email can not be nil"},
                             Missing{"t", "e", std::nullopt, "v", "m", "computer can not be nil"},
                             Missing{"t", "e", "c", std::nullopt, "m", "version can not be nil"},
                             Missing{"t", "e", "c", "v", std::nullopt, "message can not be nil"}}) {
        // This call stands outside the try block: an issue with a missing text can be made, and
        // the error comes only when its fields are asked for.
        auto i = MLFogBugzIssue::issueWithTitle(m.title, m.email, m.computer, m.version, m.message);
        try {
            i->postDictionaryRepresentation(*token);
            // Reached only when the call above did not throw; without it a missing check would
            // pass unnoticed.
            ADD_FAILURE() << "no error for " << m.error;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), m.error);
        }
    }
}

TEST(TrackerCase, CaseNumberIsTheTrackersIxBug) {
    // The number is read from the attribute whether the case element has a closing tag, as here,
    // or closes itself, as in the next answer. An answer with an error and no case gives nullopt.
    EXPECT_EQ(MLFogBugzIssue::caseNumberInAnswer("<response><case ixBug=\"12345\" operations=\"edit\"></case>"),
              "12345");
    EXPECT_EQ(MLFogBugzIssue::caseNumberInAnswer("<?xml?>\n<response>\n<case ixBug=\"7\"/>\n</response>\n"), "7");
    EXPECT_EQ(MLFogBugzIssue::caseNumberInAnswer("<response><error code=\"9\">Nope</error></response>"), std::nullopt);
}

TEST(SupportTokenSession, IsDownloadedDecipheredAndValidated) {
    MakerServersWorld world;
    FakeTracker tracker(world);
    std::shared_ptr<TokenDelegate> d;
    auto token = fetchToken(d);
    ASSERT_TRUE(d->token) << (d->error ? d->error->describe() : "");
    EXPECT_EQ(*d->token, tracker.token);
    EXPECT_TRUE(token->isValid());

    auto requests = tracker.server.requests();
    // The order matters: the token file is fetched first, and its deciphered content is then sent
    // to the tracker to be validated.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/tallowbrook/Mirrorlark/supportToken");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api.asp");
    EXPECT_EQ(requests[1].headers["content-type"], "multipart/form-data; boundary=------------0xKhTmLbOuNdArY");
    auto parts = parseMultipart(requests[1].body, "------------0xKhTmLbOuNdArY");
    ASSERT_TRUE(parts) << requests[1].body;
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "cmd");
    EXPECT_EQ((*parts)[0].content, "viewPriority");
    EXPECT_EQ((*parts)[1].name, "ixPriority");
    EXPECT_EQ((*parts)[1].content, "3");
    EXPECT_EQ((*parts)[2].name, "token");
    EXPECT_EQ((*parts)[2].content, tracker.token);
    // The token travels as a plain text field, not as a file part.
    EXPECT_FALSE((*parts)[2].filename);
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
}

struct TokenFailure {
    // The name becomes part of the test's name, so it must be unique and may hold only letters,
    // digits and underscores.
    const char* name;
    FakeTracker::Answer file, validation;
    const char* domain;
    long code;
    const char* description;
    // This tells how far the exchange got: 1 when the token file is missing or can't be
    // deciphered, 2 when the validation was sent and failed.
    size_t requests;
};

class SupportTokenFailures : public ::testing::TestWithParam<TokenFailure> {};

TEST_P(SupportTokenFailures, LeaveNoTokenAndNothingInTheLog) {
    const TokenFailure& c = GetParam();
    MakerServersWorld world;
    FakeTracker tracker(world);
    // Both answers have to be in place before fetchToken() runs, as it makes the whole exchange in
    // one go.
    tracker.setTokenAnswer(c.file);
    // The tracker's refusal repeats what it was sent, token and all.
    tracker.setValidationAnswer({c.validation.status, c.validation.body + tracker.token});
    std::shared_ptr<TokenDelegate> d;
    auto token = fetchToken(d);
    ASSERT_TRUE(d->error);
    EXPECT_FALSE(d->token);
    EXPECT_EQ(d->error->domain, c.domain);
    EXPECT_EQ(d->error->code, c.code);
    // The text is only searched for, not compared whole, so the description may say more than the
    // expected words.
    EXPECT_NE(d->error->localizedDescription.find(c.description), std::string::npos) << d->error->describe();
    EXPECT_FALSE(token->isValid());
    EXPECT_EQ(tracker.server.requests().size(), c.requests);
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
    // The token object's own description is checked too, since it could be printed into a log.
    EXPECT_EQ(token->description().find(tracker.token), std::string::npos);
}

// An HTTP error on the token file keeps its status as the code, while later failures share -1001
// and differ in their text. UndecipherableFile arrives with status 200 and gets the same message
// as ErrorCode3, but after one request instead of two: what can't be deciphered is never sent for
// validation.
INSTANTIATE_TEST_SUITE_P(
    Answers, SupportTokenFailures,
    ::testing::Values(TokenFailure{"ErrorCode3",
                                   {},
                                   {200, "<response><error code=\"3\">Token invalid: </error></response>"},
                                   "MLFogBugzSessionToken",
                                   -1001,
                                   "Public support token is invalid",
                                   2},
                      TokenFailure{"ValidationServerError",
                                   {},
                                   {500, "oops "},
                                   "MLFogBugzSessionToken",
                                   -1001,
                                   "Failed while trying to validate public token",
                                   2},
                      TokenFailure{"NoTokenFile", {404, "not here"}, {}, "HTTP", 404, "Not Found", 1},
                      TokenFailure{"UndecipherableFile",
                                   {200, "bm90IGEgdG9rZW4gZmlsZQ=="},
                                   {},
                                   "MLFogBugzSessionToken",
                                   -1001,
                                   "Public support token is invalid",
                                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupportTokenSession, RefusedConnectionFails) {
    MakerServersWorld world;
    // No FakeTracker is made here; the world is pointed at a loopback port that refuses
    // connections.
    world.pointAt("127.0.0.1:" + std::to_string(mltest::refusingLoopbackPort()));
    std::shared_ptr<TokenDelegate> d;
    auto token = fetchToken(d);
    ASSERT_TRUE(d->error);
    // A connection that fails has the domain "Network", which sets it apart from a server that
    // answers with an error status, reported under "HTTP".
    EXPECT_EQ(d->error->domain, "Network");
    EXPECT_NE(d->error->localizedDescription.find("Connection refused"), std::string::npos);
    EXPECT_FALSE(token->isValid());
}

TEST(TrackerCase, IsFiledWithEveryFieldAndItsFile) {
    MakerServersWorld world;
    FakeTracker tracker(world);
    std::shared_ptr<TokenDelegate> td;
    auto token = fetchToken(td);
    ASSERT_TRUE(token->isValid());

    mltest::TempDir dir("mlui-case");
    // The content is 70008 bytes long (4 + 70000 + 4), more than 64 KiB, and ends like a closing
    // boundary, so a body cut short or trimmed at its end would not match.
    const std::string zip = std::string("PK\x03\x04", 4) + std::string(70000, 'z') + "--\r\n";
    // The spaces and the @ in the name have to come back unchanged in the part's file name.
    mltest::writeFile(dir / "me@example.com - Backup.mlsp.zip", zip);
    auto issue = sampleIssue();
    issue->addAttachment(dir / "me@example.com - Backup.mlsp.zip");
    auto d = std::make_shared<IssueDelegate>();
    issue->submitIssueUsingToken(*token, d);
    ASSERT_TRUE(runUntil([&] { return d->answered(); }, 30s));
    // An answer without a submission means that the error is set, so the failure message can read
    // it.
    ASSERT_TRUE(d->submitted) << d->error->describe();
    EXPECT_EQ(d->caseNumber, "12345");

    auto cases = tracker.posts("new");
    // The validation was a POST as well, yet only the one with the command "new" is counted here.
    ASSERT_EQ(cases.size(), 1u);
    const auto& parts = cases.front();
    // The pairs are compared by index, so they stand in the order in which the fields are sent.
    std::vector<std::pair<std::string, std::string>> expected{{"cmd", "new"},
                                                              {"token", tracker.token},
                                                              {"sProject", "Mirrorlark"},
                                                              {"sCategory", "Inquiry"},
                                                              {"sPersonAssignedTo", "Pat Helpdesk"},
                                                              {"ixMailbox", "1"},
                                                              {"press", "submit"},
                                                              {"sTitle", "Mirrorlark: Problem - It stopped"},
                                                              {"sCustomerEmail", "me@example.com"},
                                                              {"sComputer", "QEMU Standard PC - 12.0"},
                                                              {"sVersion", "1.0.0 (v100)"},
                                                              {"sEvent", "The copy stopped at 40%.\n"},
                                                              {"nFileCount", "1"},
                                                              {"File1", zip}};
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(parts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parts[i].name, expected[i].first);
        EXPECT_EQ(parts[i].content, expected[i].second) << parts[i].name;
        // Only the attachment carries a file name and a content type; a file name on another field
        // would make it a file part.
        if (parts[i].name == "File1") {
            EXPECT_EQ(parts[i].filename, "me@example.com - Backup.mlsp.zip");
            EXPECT_EQ(parts[i].contentType, "application/octet-stream");
        } else {
            EXPECT_FALSE(parts[i].filename) << parts[i].name;
        }
    }
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
}

// Unlike TokenFailure, there is no request count: the case is sent exactly once in each row, and
// the test checks that itself.
struct CaseFailure {
    const char* name;
    FakeTracker::Answer answer;
    const char* domain;
    long code;
    const char* description;
};

class TrackerCaseFailures : public ::testing::TestWithParam<CaseFailure> {};

TEST_P(TrackerCaseFailures, AreReportedAsFailures) {
    const CaseFailure& c = GetParam();
    MakerServersWorld world;
    FakeTracker tracker(world);
    std::shared_ptr<TokenDelegate> td;
    auto token = fetchToken(td);
    ASSERT_TRUE(token->isValid());
    // The answer is set once the token is valid, so only the submission fails. The token is added
    // to the body to show up in the log if the tracker's answer were written there.
    tracker.setCaseAnswer({c.answer.status, c.answer.body + " " + tracker.token});
    auto d = std::make_shared<IssueDelegate>();
    auto issue = sampleIssue();  // the sender keeps its case while it goes
    issue->submitIssueUsingToken(*token, d);
    ASSERT_TRUE(runUntil([&] { return d->answered(); }, 30s));
    EXPECT_FALSE(d->submitted);
    ASSERT_TRUE(d->error);
    EXPECT_EQ(d->error->domain, c.domain);
    EXPECT_EQ(d->error->code, c.code);
    // Compared whole, unlike in the token failures: nothing of the tracker's answer, which holds
    // the token here, may get into the message.
    EXPECT_EQ(d->error->localizedDescription, c.description);
    // A refused case is not sent a second time.
    EXPECT_EQ(tracker.posts("new").size(), 1u);
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
}

// Status 200 is not enough for success, as the first row shows: error code 3 in the body fails
// with -1001, the token's fault, while a server error gives -1002.
INSTANTIATE_TEST_SUITE_P(Answers, TrackerCaseFailures,
                         ::testing::Values(CaseFailure{"NotLoggedOn",
                                                       {200,
                                                        "<response><error code=\"3\">Not logged on</error></response>"},
                                                       "MLFogBugzIssueHTTPPost",
                                                       -1001,
                                                       "Public support token is invalid"},
                                           CaseFailure{"ServerError",
                                                       {500, "<html>Internal error</html>"},
                                                       "MLFogBugzIssueHTTPPost",
                                                       -1002,
                                                       "Failed while trying to submit issue to Tallowbrook's Servers"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrackerCase, WithoutAValidTokenNothingIsSent) {
    MakerServersWorld world;
    FakeTracker tracker(world);
    auto token = MLFogBugzSessionToken::sessionToken();  // never fetched
    auto d = std::make_shared<IssueDelegate>();
    // The issue is a temporary that may be gone after this statement, which is enough here because
    // the refusal arrives during the call.
    sampleIssue()->submitIssueUsingToken(*token, d);
    // The event loop has not turned since the call, so the delegate must have been told before
    // submitIssueUsingToken() returned.
    ASSERT_TRUE(d->error) << "at once";
    EXPECT_EQ(d->error->domain, "MLFogBugzIssue");
    EXPECT_EQ(d->error->code, -1001);
    EXPECT_EQ(d->error->localizedDescription, "Public support token is invalid");
    // The loop turns for a while so that a request sent by mistake would have time to reach the
    // server and be counted.
    runEventLoopFor(200ms);
    EXPECT_EQ(tracker.server.requestCount, 0);
}

}  // namespace
}  // namespace mluitest
