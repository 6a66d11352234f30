// The support request: the reply address check, the subject and the
// archive's name, the zip archive of a settings package made by the real
// tool, and whole requests against the loopback tracker: the token fetched
// when the form controller is made, the case filed with every field (crash
// reports copied once), the archive gone after the upload, and the failures
// (no valid token, "Not logged on", an HTTP error) offering the e-mail.
#include "app/ui/tests/MakerServersTestSupport.h"

#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/MLSupportRequestController.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mluitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A support form with no window: it keeps what the controller asks of it in lists, so a test can
// compare the whole sequence of sheets begun, end codes and spinner switches, and not just the
// last one. The controller is given the form as a unique_ptr, while the fixture keeps a raw
// pointer to read the lists.
class RecordingForm : public SupportRequestFormView {
public:
    void beginSheet(const void* window) override {
        began.push_back(window);
        open = true;
    }
    void endSheet(long code) override {
        ended.push_back(code);
        open = false;
    }
    void setSpinnerVisible(bool v) override { spinner.push_back(v); }
    // The object's own address serves as the window: it is never dereferenced here, only compared,
    // to tell an alert on the form from one on the main window, whose window is null.
    const void* window() const override { return this; }
    std::vector<const void*> began;
    std::vector<long> ended;
    std::vector<bool> spinner;
    bool open = false;
};

// The zip's entries, as unzip lists them.
std::vector<std::string> zipEntries(const fs::path& zip) {
    // -Z1 prints bare entry names, one to a line, so names with spaces, like those of the run
    // logs, stay whole.
    auto r = mltest::run({"unzip", "-Z1", zip.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = platform::Task::lines(r.out, true);
    // Sorted by bytes, since the order inside the archive is not what the tests check; expected
    // lists must be in the same order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A settings package with a run log, and what its logs folder holds.
struct Package {
    // The members below are initialised before this body runs, so the paths are ready here.
    // Creating Logs creates the package folder too.
    Package() {
        fs::create_directories(root / "Logs");
        mltest::writeFile(root / "Settings.plist", "<plist/>\n");
        mltest::writeFile(root / "Logs/2026-12-19 10.00.00.log", "the run\n");
        mltest::writeFile(root / "Logs/2026-12-19 10.00.00.log.diagnostics", "what was seen\n");
    }
    // The order of these three matters: root is built from dir and log from root, and members are
    // initialised in the order they are declared.
    mltest::TempDir dir{"mlui-support"};
    fs::path root = dir / "Backup.mlsp";
    fs::path log = root / "Logs/2026-12-19 10.00.00.log";
};

// Searches subfolders too, because an archive lies in a folder of its own. Errors go into ec and
// end the walk instead of throwing, so a folder that does not exist gives an empty list.
std::vector<fs::path> zipsUnder(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".zip") out.push_back(it->path());
    return out;
}

TEST(SupportRequestAddress, IsCheckedAsAWholeAddress) {
    struct Case {
        const char* address;
        bool valid;
    };
    // The accepted cases include an @ inside a quoted local part and an IP address in brackets.
    // Refused are a domain without a dot, two dots in a row, a domain label starting with a
    // hyphen, and a good address followed by more text, which a search for an address within the
    // string would let through.
    for (const Case& c :
         {Case{"someone@example.com", true}, Case{"SOMEONE@EXAMPLE.COM", true},
          Case{"first.last+copies@mail.example.co.uk", true}, Case{"\"odd@name\"@example.com", true},
          Case{"someone@[192.168.10.1]", true}, Case{"someone@localhost", false}, Case{"someone@", false},
          Case{"@example.com", false}, Case{"someone", false}, Case{"some..one@example.com", false},
          Case{"someone@example.com extra", false}, Case{"someone@-example.com", false}, Case{"", false}})
        EXPECT_EQ(MLSupportRequestController::validEmailAddress(c.address), c.valid) << c.address;
}

TEST(SupportRequestNames, SubjectAndArchiveName) {
    MakerServersWorld world;
    MLSupportRequestController c;
    // A new controller starts with type 1, which the subject words as "Problem"; type 0 gives
    // "Question".
    EXPECT_EQ(c.issueType(), 1);
    c.setSummary("It stopped");
    EXPECT_EQ(c.subject(), "Mirrorlark: Problem - It stopped");
    c.setIssueType(0);
    EXPECT_EQ(c.subject(), "Mirrorlark: Question - It stopped");

    struct Case {
        const char *address, *package, *name;
    };
    // The name must be a single path component: each slash becomes an underscore while dots stay,
    // so "a/../b" turns into "a_.._b" and cannot lead to another folder. A leading hyphen, which
    // command-line tools take for an option, and a line break are replaced as well. A slash at the
    // end of the package path is ignored.
    for (const Case& k : {Case{"me@example.com", "/x/Backup.mlsp", "me@example.com - Backup.mlsp.zip"},
                          Case{"a/../b@example.com", "/x/Backup.mlsp", "a_.._b@example.com - Backup.mlsp.zip"},
                          Case{"-rf@example.com", "/x/Weekly.mlsp/", "_rf@example.com - Weekly.mlsp.zip"},
                          Case{"line\nbreak@example.com", "/x/B.mlsp", "line_break@example.com - B.mlsp.zip"}})
        EXPECT_EQ(MLSupportRequestController::archiveName(k.address, k.package), k.name) << k.address;
}

TEST(SupportRequestArchive, HoldsThePackageInAPrivateFolder) {
    MakerServersWorld world;
    Package package;
    fs::create_symlink("Settings.plist", package.root / "Link");
    auto c = std::make_shared<MLSupportRequestController>();
    c->setReplyToAccount("me@example.com");
    // Two levels: the outer optional is empty until the callback has run, the inner one is empty
    // when no archive was made. The wait looks at the outer level, the checks at the inner.
    std::optional<std::optional<fs::path>> archive;
    c->compressFileForTransfer(package.root, [&](std::optional<fs::path> a) { archive = a; });
    ASSERT_TRUE(runUntil([&] { return archive.has_value(); }, 30s));
    ASSERT_TRUE(*archive);
    const fs::path zip = **archive;
    EXPECT_EQ(zip.filename(), "me@example.com - Backup.mlsp.zip");
    struct stat st {};
    ASSERT_EQ(::stat(zip.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
    // Entries are relative to the package, with no "Backup.mlsp/" in front, and the folder has an
    // entry of its own ending in a slash.
    EXPECT_EQ(zipEntries(zip),
              (std::vector<std::string>{"Link", "Logs/", "Logs/2026-12-19 10.00.00.log",
                                        "Logs/2026-12-19 10.00.00.log.diagnostics", "Settings.plist"}));
    // The long listing starts each entry with a type letter, as ls does: "l" for a symbolic link,
    // where a copy of the file it points to would show "-".
    auto listing = mltest::run({"unzip", "-Z", zip.string(), "Link"});
    EXPECT_EQ(listing.out.substr(0, 1), "l") << "a link stays a link: " << listing.out;

    // A package that is not there gives no archive.
    archive.reset();
    c->compressFileForTransfer((package.dir / "Missing.mlsp").string(),
                               [&](std::optional<fs::path> a) { archive = a; });
    // The reset above emptied the outer optional; without it this wait would end at once on the
    // first archive's answer.
    ASSERT_TRUE(runUntil([&] { return archive.has_value(); }, 30s));
    EXPECT_FALSE(*archive);
}

// Gives each test its own tracker, package and controller, with the controller's first token check
// already over when the test body starts.
class SupportRequest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)MLAppSettings::sharedSettings().defaults().setString("earlier@example.com", "MLemailAddress");
        controller = MLSupportRequestController::create();
        auto f = std::make_unique<RecordingForm>();
        // Taken before the move, after which f is null. The pointer is good only while the
        // controller keeps this view.
        form = f.get();
        controller->setView(std::move(f));
        controller->openURL = [this](const std::string& url) { opened.push_back(url); };
        // The token is fetched and checked as the controller is made.
        ASSERT_TRUE(runUntil([&] { return tracker.posts("viewPriority").size() == 1; }, 30s));
        // The tracker having the post does not mean that the controller has dealt with the answer;
        // this lets the reply come in.
        runEventLoopFor(100ms);
    }
    // Fills the form for the package's log and sends it; true once the
    // request has ended with an alert.
    bool sendRequest(const std::string& reply, const std::string& message) {
        // Preparing comes first, because it fills in the stored reply address; the values of this
        // request then replace it.
        controller->prepareSupportRequestForLogFile(package.log.string(), &package);
        controller->setReplyToAccount(reply);
        controller->setSummary("It stopped");
        controller->setMessage(message);
        // Counted before sending, so that an alert left from an earlier request in the same test
        // does not end the wait.
        const size_t alerts = world.app.presenter.shown().size();
        controller->send();
        return runUntil([&] { return world.app.presenter.shown().size() > alerts && !controller->isSending(); }, 30s);
    }
    // Needs at least one alert shown, as back() on an empty list is undefined.
    const AlertRequest& lastAlert() const { return world.app.presenter.shown().back().request; }
    std::string tempFolder() const { return MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory(); }

    // The tracker is built from the world and so must be declared after it. Members go in reverse
    // order, so the fixture lets go of the controller before the tracker and the world disappear.
    MakerServersWorld world;
    FakeTracker tracker{world};
    Package package;
    std::shared_ptr<MLSupportRequestController> controller;
    RecordingForm* form = nullptr;
    std::vector<std::string> opened;
};

TEST_F(SupportRequest, FilesTheCaseWithThePackageAndTheCrashReportsOnce) {
    ASSERT_TRUE(controller->supportToken()->isValid());
    const fs::path reports = platform::folders::diagnosticReports();
    fs::create_directories(reports);
    const fs::path appReport = reports / "Mirrorlark_2026-12-19-101010_host.crash";
    const fs::path engineReport = reports / "MLCopy_2026-12-19-101011_host.crash";
    mltest::writeFile(appReport, "application crash\n");
    mltest::writeFile(engineReport, "engine crash\n");

    controller->prepareSupportRequestForLogFile(package.log.string(), &package);
    EXPECT_EQ(controller->settingsPath(), package.root.string());
    EXPECT_EQ(controller->replyToAccount(), "earlier@example.com");
    // The package's address is merely a recognisable pointer here: it shows that the window given
    // to the controller reaches the sheet unchanged.
    ASSERT_EQ(form->began, std::vector<const void*>{&package});

    ASSERT_TRUE(sendRequest("Me@Example.com", "The copy stopped at 40%.\n"));
    EXPECT_EQ(form->spinner, (std::vector<bool>{true, false}));
    EXPECT_EQ(form->ended, std::vector<long>{1});
    EXPECT_EQ(lastAlert().messageText, localizedString("successfulSupportRequestTitle"));
    EXPECT_EQ(lastAlert().informativeText,
              stringWithFormat(localizedString("successfulSupportRequestMessage"), {"12345"}));
    // The comparison above would also hold if the localized text had no place for the case number;
    // this one would not.
    EXPECT_NE(lastAlert().informativeText.find("12345"), std::string::npos);
    EXPECT_EQ(lastAlert().buttons, std::vector<std::string>{"OK"});
    // Sending stores the address as typed, capitals included, in place of the earlier one.
    EXPECT_EQ(MLAppSettings::sharedSettings().emailAddress(), "Me@Example.com");

    auto cases = tracker.posts("new");
    ASSERT_EQ(cases.size(), 1u);
    auto fields = formFields(cases[0]);
    EXPECT_EQ(fields["token"], tracker.token);
    EXPECT_EQ(fields["sTitle"], "Mirrorlark: Problem - It stopped");
    EXPECT_EQ(fields["sCustomerEmail"], "Me@Example.com");
    EXPECT_EQ(fields["sComputer"], MLAppSettings::sharedSettings().computerModel().value_or("Unknown") + " - 12.0");
    EXPECT_EQ(fields["sVersion"], "1.0.0 (v100)");
    // The message comes first, then one notice for each report, application before engine; the
    // closing asterisks follow only the last.
    EXPECT_EQ(fields["sEvent"], "The copy stopped at 40%.\n*** Crash log " + appReport.string() +
                                    " copied to Logs\n\n*** Crash log " + engineReport.string() +
                                    " copied to Logs **\n\n");
    EXPECT_EQ(fields["nFileCount"], "1");
    ASSERT_EQ(cases[0].back().name, "File1");
    EXPECT_EQ(cases[0].back().filename, "Me@Example.com - Backup.mlsp.zip");
    // Written beside the package and not inside it, or the second request below would pack it too.
    mltest::writeFile(package.dir / "sent.zip", cases[0].back().content);
    std::vector<std::string> entries{"Logs/",
                                     "Logs/2026-12-19 10.00.00.log",
                                     "Logs/2026-12-19 10.00.00.log.diagnostics",
                                     "Logs/" + appReport.filename().string(),
                                     "Logs/" + engineReport.filename().string(),
                                     "Settings.plist"};
    // Byte order puts "MLCopy" before "Mirrorlark", as "L" sorts before "i", so the list as
    // written is not yet in the order zipEntries returns.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(zipEntries(package.dir / "sent.zip"), entries);
    EXPECT_EQ(mltest::readFile(package.root / "Logs" / appReport.filename()), "application crash\n");
    EXPECT_EQ(zipsUnder(tempFolder()), std::vector<fs::path>{}) << "the archive goes once it is sent";

    // The next request about the package neither copies nor mentions them again.
    mltest::writeFile(appReport, "changed since\n");
    ASSERT_TRUE(sendRequest("me@example.com", "Again."));
    cases = tracker.posts("new");
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(formFields(cases[1])["sEvent"], "Again.");
    // The report has changed on disk since, so the old text shows that the copy in the package was
    // left alone.
    EXPECT_EQ(mltest::readFile(package.root / "Logs" / appReport.filename()), "application crash\n");
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
}

TEST_F(SupportRequest, AnAddressThatCannotBeRepliedToKeepsTheFormOpen) {
    for (const char* reply : {"", "someone@localhost", "someone@"}) {
        controller->prepareSupportRequestForLogFile(package.log.string());
        controller->setReplyToAccount(reply);
        controller->setMessage("Hello");
        const size_t alerts = world.app.presenter.shown().size();
        controller->send();
        // Checked without running the event loop: the address is refused within send() itself.
        ASSERT_EQ(world.app.presenter.shown().size(), alerts + 1) << reply;
        EXPECT_EQ(lastAlert().messageText, localizedString("MLscheduleInvalidEmailAddress"));
        EXPECT_EQ(lastAlert().informativeText, localizedString("MLscheduleInvalidEmailAddressMessage"));
        EXPECT_EQ(lastAlert().buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(lastAlert().window, form->window()) << "a sheet of the form";
    }
    // Time for a request started by mistake to show itself; the checks for nothing sent would
    // otherwise pass too early.
    runEventLoopFor(300ms);
    EXPECT_TRUE(form->open);
    EXPECT_EQ(form->ended, std::vector<long>{});
    EXPECT_EQ(form->spinner, std::vector<bool>{});
    EXPECT_EQ(tracker.posts("new").size(), 0u);
    EXPECT_EQ(MLAppSettings::sharedSettings().emailAddress(), "earlier@example.com");
}

// One way for a request to fail, and the user's reply to the alert. When the token is refused no
// case is posted, so caseAnswer stays at its default and casesPosted is 0.
struct FailureCase {
    const char* name;
    FakeTracker::Answer validation;  // the token's check when the controller was remade
    FakeTracker::Answer caseAnswer;
    long answer;         // to the failure alert: Yes or No
    size_t casesPosted;  // what reached the tracker
};

// SetUp runs first with the tracker's default answers, so the controller it makes has a valid
// token; the test body then makes another against the case's answers.
class SupportRequestFailures : public SupportRequest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SupportRequestFailures, OfferTheEMailInstead) {
    const FailureCase& c = GetParam();
    // A controller made now, against the answers of this case.
    tracker.setValidationAnswer(c.validation);
    tracker.setCaseAnswer(c.caseAnswer);
    // Replacing the controller leaves form pointing at the old view until it is set again below.
    controller = MLSupportRequestController::create();
    auto f = std::make_unique<RecordingForm>();
    form = f.get();
    controller->setView(std::move(f));
    controller->openURL = [this](const std::string& url) { opened.push_back(url); };
    // Two, because the controller made in SetUp has already posted one check.
    ASSERT_TRUE(runUntil([&] { return tracker.posts("viewPriority").size() == 2; }, 30s));
    runEventLoopFor(100ms);

    // The reply must be in place before sending, since the alert is answered while the request
    // ends.
    world.app.presenter.script({c.answer});
    ASSERT_TRUE(sendRequest("me@example.com", "Hello"));
    // The sheet ends once with the same code as after a success: a failed request closes the form
    // as well, unlike a refused address.
    EXPECT_EQ(form->ended, std::vector<long>{1});
    EXPECT_EQ(form->spinner, (std::vector<bool>{true, false}));
    EXPECT_EQ(lastAlert().style, AlertStyle::Critical);
    EXPECT_EQ(lastAlert().messageText, localizedString("unsuccessfulSupportRequestTitle"));
    EXPECT_EQ(lastAlert().informativeText, localizedString("unsuccessfulSupportRequestMessage"));
    EXPECT_EQ(lastAlert().buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(lastAlert().window, nullptr) << "on the main window";
    EXPECT_EQ(tracker.posts("new").size(), c.casesPosted);
    // Yes opens one mail link whose subject is percent-encoded: the colon and space after
    // "Mirrorlark" become "%3A%20". No opens nothing.
    if (c.answer == kAlertFirstButtonReturn)
        EXPECT_EQ(opened, std::vector<std::string>{
                              "mailto:feedback@fennik.com?subject=Mirrorlark%3A%20Problem%20-%20It%20stopped"});
    else
        EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(zipsUnder(tempFolder()), std::vector<fs::path>{});
    EXPECT_EQ(world.logText().find(tracker.token), std::string::npos) << world.logText();
}

// The tracker reports this error in the body of an answer with HTTP status 200, so the status
// alone does not tell success from failure.
const std::string kRefused = "<response><error code=\"3\">Not logged on</error></response>";
const std::string kAccepted = "<response><priorities/></response>";

// The first three cases fail at the token check and post no case. The last three pass it, post one
// case and fail on its answer: an error element, an HTTP 500, and a response with no case in it.
// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, SupportRequestFailures,
    ::testing::Values(
        FailureCase{
            "TokenRefusedYes", {200, "<response><error code=\"3\"/></response>"}, {}, kAlertFirstButtonReturn, 0},
        FailureCase{
            "TokenRefusedNo", {200, "<response><error code=\"3\"/></response>"}, {}, kAlertSecondButtonReturn, 0},
        FailureCase{"TokenCheckFailed", {500, "down"}, {}, kAlertFirstButtonReturn, 0},
        FailureCase{"NotLoggedOn", {200, kAccepted}, {200, kRefused}, kAlertFirstButtonReturn, 1},
        FailureCase{"TrackerServerError", {200, kAccepted}, {500, "<html>down</html>"}, kAlertSecondButtonReturn, 1},
        FailureCase{"AnswerWithoutCase", {200, kAccepted}, {200, "<response/>"}, kAlertSecondButtonReturn, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mluitest
