// The update check against an HTTPS server on the loopback interface whose
// certificate a test authority signed: the request's form, the answers it
// keeps, the failures it counts (a bad property list, an HTTP error, a
// refused connection, a time-out, a server the application does not trust),
// the download address it hands on, and the window's manual check.
#include "app/ui/tests/MakerServersTestSupport.h"

#include "app/ui/controllers/MLInfoUpgradeController.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/widgets/UpgradeView.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>

#include <atomic>
#include <functional>
#include <thread>

namespace mluitest {
namespace {

using namespace std::chrono_literals;
using platform::plist::Dict;
using platform::plist::Value;

// Keeps which of the two answers came. Both fields start empty, so a test can tell a finished
// check without an update (finished holds false) from no answer at all.
struct RecordingDelegate : UpdateManagerDelegate {
    void updateManagerDidFinishVersionCheck(UpdateManager&, bool available) override { finished = available; }
    void updateManagerDidFailWithError(UpdateManager&, const std::string& error) override { failed = error; }
    bool answered() const { return finished || failed; }
    std::optional<bool> finished;
    std::optional<std::string> failed;
};

// Asked for on each call and not kept, since the shared settings are made anew between tests.
platform::UserDefaults& defaults() { return MLAppSettings::sharedSettings().defaults(); }

// A server's answer: the dictionary as property list text, XML unless the caller asks for the
// binary form.
std::string reply(Dict d, platform::plist::Format format = platform::plist::Format::XML) {
    return platform::plist::serialize(Value(std::move(d)), format);
}

// One check by a manager made now, answered within `timeout`.
RecordingDelegate check(UpdateManager& manager, std::chrono::milliseconds timeout = 20s) {
    RecordingDelegate d;
    // The manager gets the address of a local object, so it must forget it before this function
    // returns; an answer after the time-out would otherwise reach a delegate that is gone.
    manager.checkForUpdate(&d);
    // The loop has to turn for the network answer to arrive. A missed answer only marks the test
    // as failed here; the caller gets a delegate with both fields empty and has to check them.
    EXPECT_TRUE(runUntil([&] { return d.answered(); }, timeout)) << "no answer";
    manager.forgetDelegate(&d);
    return d;
}

TEST(UpdateVersions, AreComparedComponentByComponent) {
    struct Case {
        const char *candidate, *current;
        bool newer;
    };
    // Components count as numbers, not text: 3.10 is newer than 3.5 because 10 is more than 5, and
    // 2 is not newer than 10. Missing components count as zero, so 1.0 and 1.0.0 are equal, while
    // 1.0.1 is newer than 1.0. "2.0b3" is already decided by 2 against 1, and an empty candidate
    // is not newer than 1.
    for (const Case& c :
         {Case{"3.10", "3.5", true}, Case{"3.5", "3.10", false}, Case{"101", "100", true}, Case{"100", "100", false},
          Case{"1.0.1", "1.0", true}, Case{"1.0", "1.0.0", false}, Case{"10", "9", true}, Case{"2", "10", false},
          Case{"2.0b3", "1.9", true}, Case{"", "1", false}})
        EXPECT_EQ(UpdateManager::isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdateRequest, IsHttpsWithTheCapitalisedNameAndTheVersionQuery) {
    struct Case {
        const char* endpoint;
        bool seed;
        const char* expected;
    };
    // The scheme becomes https whatever it was, while host, port and folder stay. In the file name
    // each word split by a space gets a capital and the rest is lowered: "UPDATES" gives
    // "Updates", "version info" gives "Version Info", but the letter after the hyphen in
    // "mirrorlark-update" stays small. The extension is replaced, by php for a seed and xml
    // otherwise, and added where there was none.
    for (const Case& c :
         {Case{"http://updates.fennik.com/Mirrorlark/mirrorlark-update.xml", false,
               "https://updates.fennik.com/Mirrorlark/Mirrorlark-update.xml?VSN=100,12.0(B7)"},
          Case{"http://updates.fennik.com/Mirrorlark/mirrorlark-update.xml", true,
               "https://updates.fennik.com/Mirrorlark/Mirrorlark-update.php?VSN=100,12.0(B7)"},
          Case{"https://updates.fennik.com/a/version info.plist", false,
               "https://updates.fennik.com/a/Version%20Info.xml?VSN=100,12.0(B7)"},
          Case{"ftp://127.0.0.1:8443/UPDATES", false, "https://127.0.0.1:8443/Updates.xml?VSN=100,12.0(B7)"}}) {
        // Compared in encoded form, so the space in a file name has to show as %20.
        EXPECT_EQ(
            UpdateManager::requestURL(c.endpoint, c.seed, "100", "12.0(B7)").toString(QUrl::FullyEncoded).toStdString(),
            c.expected)
            << c.endpoint;
    }
}

// One server answer and what must come of it. `available` counts only when `parsed` is true, and
// `error` only when it is false.
struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    bool parsed;        // the delegate hears of a finished check
    bool available;     // ... with this answer
    const char* error;  // or a failure whose text holds this
};

class UpdateCheckAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UpdateCheckAnswers, AreKeptAndCounted) {
    const AnswerCase& c = GetParam();
    MakerServersWorld world;
    mltest::LoopbackHTTPSServer server(world.ca, [&](const mltest::HTTPRequest&) {
        return mltest::HTTPResponse{c.status, c.body};
    });
    // The server is made first, because its port is part of the host the application is pointed
    // at.
    world.pointAt(server.host());
    // An earlier answer, and two failed checks before this one.
    (void)defaults().setString("99", UpdateManager::kPublicVersionKey);
    (void)defaults().setString("https://127.0.0.1/old.tar.gz", UpdateManager::kDownloadURLKey);
    (void)defaults().setString("https://127.0.0.1/old.rtf", UpdateManager::kInfoURLKey);
    (void)defaults().setInteger(2, UpdateManager::kFailureCountKey);

    // Made after the stored values, so the check starts from version 99 and two failures.
    UpdateManager manager;
    RecordingDelegate d = check(manager);

    // Exactly one request, so a failed answer is not asked for again within the same check.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path(), "/Mirrorlark/Mirrorlark-update.xml");
    // Only the start is compared, because the rest of the system's version and build depends on
    // the machine that runs the test.
    EXPECT_TRUE(request.target.starts_with("/Mirrorlark/Mirrorlark-update.xml?VSN=100,12.0(")) << request.target;
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.headers.contains("authorization"));

    if (c.parsed) {
        ASSERT_TRUE(d.finished) << d.failed.value_or("");
        EXPECT_EQ(*d.finished, c.available);
        EXPECT_EQ(manager.updateAvailable(), c.available);
        // A readable answer clears the two earlier failures, even when it offers nothing for this
        // system.
        EXPECT_EQ(manager.failureCount(), 0);
        EXPECT_EQ(manager.publicVersion(), "200");
        EXPECT_EQ(defaults().stringForKey(UpdateManager::kDownloadURLKey), "https://127.0.0.1/Mirrorlark 2.tar.gz");
        // The old address stored above has to go: kept, it would offer the notes of an earlier
        // version beside version 200.
        EXPECT_EQ(defaults().objectForKey(UpdateManager::kInfoURLKey), Value()) << "no infoURL: none kept";
    } else {
        ASSERT_TRUE(d.failed);
        EXPECT_NE(d.failed->find(c.error), std::string::npos) << *d.failed;
        // The two stored failures and this one.
        EXPECT_EQ(manager.failureCount(), 3);
        EXPECT_EQ(manager.publicVersion(), "99") << "the last good answer stays";
        EXPECT_EQ(defaults().stringForKey(UpdateManager::kInfoURLKey), "https://127.0.0.1/old.rtf");
    }
}

// An answer offering version 200. A `minimum` of 0 leaves the key out, so the list names no system
// requirement.
std::string newer(platform::plist::Format f = platform::plist::Format::XML, int64_t minimum = 0) {
    Dict d{{"version", "200"}, {"downloadURL", "https://127.0.0.1/Mirrorlark 2.tar.gz"}};
    if (minimum) d.set("minimumSystemVersionExtended", Value(minimum));
    return reply(std::move(d), f);
}

// With a minimum of 0x130000 the check finishes without an update, yet version 200 is still
// stored; 0x120000 lets the update through. The list without a dictionary is made by swapping the
// seven characters of "<dict/>" for "<array/>", which leaves a well-formed list of the wrong type.
// The 500 case sends a good list, to show that the status decides before the body does. The names
// become part of the test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Replies, UpdateCheckAnswers,
    ::testing::Values(
        AnswerCase{"Newer", 200, newer(), true, true, ""},
        AnswerCase{"NewerInABinaryList", 200, newer(platform::plist::Format::Binary), true, true, ""},
        AnswerCase{"NewerOnlyForALaterSystem", 200, newer(platform::plist::Format::XML, 0x130000), true, false, ""},
        AnswerCase{"NewerForThisSystem", 200, newer(platform::plist::Format::XML, 0x120000), true, true, ""},
        AnswerCase{"BadPropertyList", 200, "<html><body>maintenance</body></html>", false, false,
                   UpdateManager::kUnreadableReply},
        AnswerCase{"ListWithoutDictionary", 200, reply({}).replace(reply({}).find("<dict/>"), 7, "<array/>"), false,
                   false, UpdateManager::kUnreadableReply},
        AnswerCase{"ServerError", 500, newer(), false, false, "Internal Server Error"},
        AnswerCase{"NotFound", 404, "not here", false, false, "Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateCheck, LatestVersionIsNoUpdate) {
    MakerServersWorld world;
    mltest::LoopbackHTTPSServer server(world.ca, [&](const mltest::HTTPRequest&) {
        // The same version as the running application, so the check finishes with false; the
        // version is stored all the same.
        return mltest::HTTPResponse{200, reply(Dict{{"version", "100"}, {"downloadURL", "https://127.0.0.1/x"}})};
    });
    world.pointAt(server.host());
    UpdateManager manager;
    RecordingDelegate d = check(manager);
    ASSERT_TRUE(d.finished);
    EXPECT_FALSE(*d.finished);
    EXPECT_EQ(manager.publicVersion(), "100");
}

TEST(UpdateCheck, RefusedConnectionIsAFailureCountedPerCheck) {
    MakerServersWorld world;
    world.pointAt("127.0.0.1:" + std::to_string(mltest::refusingLoopbackPort()));
    UpdateManager manager;
    // One manager makes three checks. The count starts at nothing in a new world and has to read
    // 1, 2 and 3, so a refused connection counts once and not per attempt.
    for (long expected = 1; expected <= 3; ++expected) {
        RecordingDelegate d = check(manager);
        ASSERT_TRUE(d.failed);
        EXPECT_NE(d.failed->find("Connection refused"), std::string::npos) << *d.failed;
        EXPECT_EQ(manager.failureCount(), expected);
    }
    // The reason goes to the log as well as to the delegate.
    EXPECT_NE(world.logText().find("Connection failed! Error - Connection refused"), std::string::npos)
        << world.logText();
}

TEST(UpdateCheck, GoodAnswerAfterFailuresResetsTheCount) {
    MakerServersWorld world;
    // Atomic, because the server's handler reads it while the test changes it.
    std::atomic<bool> good{false};
    mltest::LoopbackHTTPSServer server(world.ca, [&](const mltest::HTTPRequest&) {
        // Both answers have status 200, so the failures come from the unreadable body alone.
        return good ? mltest::HTTPResponse{200, newer()} : mltest::HTTPResponse{200, "garbage"};
    });
    world.pointAt(server.host());
    UpdateManager manager;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check(manager).failed);
    EXPECT_EQ(manager.failureCount(), 3);
    good = true;
    // The same manager goes from three failures to none with a single good answer.
    EXPECT_EQ(check(manager).finished, std::optional(true));
    EXPECT_EQ(manager.failureCount(), 0);
}

TEST(UpdateCheck, ServerThatNeverAnswersTimesOut) {
    MakerServersWorld world;
    mltest::LoopbackHTTPSServer server(world.ca, [](const mltest::HTTPRequest&) {
        // The third field makes the server take the request and leave it unanswered.
        return mltest::HTTPResponse{200, "", true};
    });
    world.pointAt(server.host());
    UpdateManager manager;
    // Forty seconds and not the usual twenty: the manager's own time-out has to come first, or the
    // helper would give up and `failed` would be empty.
    RecordingDelegate d = check(manager, 40s);
    ASSERT_TRUE(d.failed);
    EXPECT_EQ(*d.failed, "The request timed out.");
    // The request did arrive, so this is a missing answer and not a failed connection, and it was
    // not sent again.
    EXPECT_EQ(server.requestCount, 1);
    EXPECT_EQ(manager.failureCount(), 1);
}

TEST(UpdateCheck, ServerOfAnAuthorityNotTrustedIsRefused) {
    MakerServersWorld world(/*trustTestAuthority=*/false);
    mltest::LoopbackHTTPSServer server(world.ca, [](const mltest::HTTPRequest&) {
        return mltest::HTTPResponse{200, newer()};
    });
    world.pointAt(server.host());
    UpdateManager manager;
    RecordingDelegate d = check(manager);
    ASSERT_TRUE(d.failed);
    EXPECT_NE(d.failed->find("SSL"), std::string::npos) << *d.failed;
    // The refusal comes during the TLS handshake, before a request is sent, so the handler is not
    // reached and the good answer it holds has no effect.
    EXPECT_EQ(server.requestCount, 0) << "nothing was asked of an untrusted server";
    EXPECT_EQ(manager.publicVersion(), std::nullopt);
}

TEST(UpdateCheck, ReleaseNotesComeFromTheInfoAddressWhileItIsKept) {
    MakerServersWorld world;
    std::atomic<bool> withInfo{true};
    // The handler captures this by reference, so the address can be filled in once the server's
    // port is known; it has to be set before the first check.
    std::string infoURL;
    mltest::LoopbackHTTPSServer server(world.ca, [&](const mltest::HTTPRequest& r) {
        if (r.path() == "/notes.rtf") return mltest::HTTPResponse{200, "{\\rtf1\\ansi Faster copies.\\par}"};
        Dict d{{"version", "200"}};
        if (withInfo) d.set("infoURL", infoURL);
        return mltest::HTTPResponse{200, reply(std::move(d))};
    });
    infoURL = "https://" + server.host() + "/notes.rtf";
    world.pointAt(server.host());
    UpdateManager manager;
    ASSERT_TRUE(check(manager).finished);
    // Two levels: the outer one is empty until the callback runs, the inner one is empty when
    // there are no notes to give.
    std::optional<std::optional<AttributedString>> notes;
    manager.releaseInfo([&](std::optional<AttributedString> n) { notes = std::move(n); });
    ASSERT_TRUE(runUntil([&] { return notes.has_value(); }, 20s));
    ASSERT_TRUE(*notes);
    EXPECT_NE((*notes)->string().find("Faster copies."), std::string::npos) << (*notes)->string();

    // The next answer names no notes, which must remove the address kept from the first.
    withInfo = false;
    ASSERT_TRUE(check(manager).finished);
    EXPECT_EQ(defaults().objectForKey(UpdateManager::kInfoURLKey), Value());
    // Emptied, so that a value seen below can come only from the second call.
    notes.reset();
    manager.releaseInfo([&](std::optional<AttributedString> n) { notes = std::move(n); });
    // The event loop has not turned since the call, so the callback must have run inside
    // releaseInfo().
    ASSERT_TRUE(notes) << "without an address the answer comes at once";
    EXPECT_FALSE(*notes);
}

TEST(UpdateCheck, DownloadAddressIsHandedOnOnlyWhenHttpsOnTheUpdateHost) {
    MakerServersWorld world;
    MainController controller;
    struct Case {
        const char* stored;
        bool handedOn;
    };
    for (const Case& c :
         {Case{"https://127.0.0.1/Mirrorlark/Mirrorlark 2.tar.gz", true},
          Case{"https://127.0.0.1:8443/Mirrorlark.tar.gz", true}, Case{"http://127.0.0.1/Mirrorlark.tar.gz", false},
          Case{"https://updates.example.org/Mirrorlark.tar.gz", false},
          Case{"https://127.0.0.1.example.org/Mirrorlark.tar.gz", false},
          Case{"https://someone@127.0.0.1/Mirrorlark.tar.gz", false}, Case{"file:///tmp/Mirrorlark.tar.gz", false}}) {
        (void)defaults().setString(c.stored, UpdateManager::kDownloadURLKey);
        auto expected = c.handedOn ? std::optional<std::string>(c.stored) : std::nullopt;
        // The manager and the controller are both asked, so that neither hands on an address the
        // other withholds.
        EXPECT_EQ(UpdateManager::defaultManager().downloadURL(), expected) << c.stored;
        EXPECT_EQ(controller.downloadURL(), expected) << c.stored;
    }
    (void)defaults().removeObjectForKey(UpdateManager::kDownloadURLKey);
    // With nothing stored there is no address, rather than an empty one.
    EXPECT_EQ(controller.downloadURL(), std::nullopt);
}

// --- The window's checks ---

struct ManualCase {
    const char* name;
    std::string answer;
    bool available;
    // An empty text stands for a sheet that ends without a second one following it.
    const char* text;  // of the sheet that ends the check; "" when it just ends
};

class ManualUpdateCheck : public ::testing::TestWithParam<ManualCase> {};

TEST_P(ManualUpdateCheck, ShowsWhatTheCheckFound) {
    const ManualCase& c = GetParam();
    MakerServersWorld world;
    mltest::LoopbackHTTPSServer server(world.ca, [&](const mltest::HTTPRequest&) {
        return mltest::HTTPResponse{200, c.answer};
    });
    world.pointAt(server.host());
    // Off before the launch, so the one check the server sees and the one sheet counted below
    // belong to the manual check.
    MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(false);
    Launched l;
    ASSERT_TRUE(l.launched);
    // Whatever the launch queued runs first, so that its alerts are part of `before`.
    platform::dispatch::drainMainQueue();
    const size_t before = world.app.presenter.shown().size();

    l.controller.checkForNewVersion();
    // A reference to the presenter's own list, which grows as sheets appear. Entries are reached
    // by index each time, because growth can move them.
    auto& shown = world.app.presenter.shown();
    // No event loop has turned yet: the sheet must be up as soon as the check is asked for.
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown[before].request.messageText, "Checking for a new version...");
    EXPECT_TRUE(shown[before].request.buttons.empty()) << "OK waits for the answer";
    ASSERT_TRUE(runUntil([&] { return shown[before].endedWith.has_value(); }, 20s));
    // A newer version is shown once in the new-version view, which clears the flag.
    if (c.available) {
        // The view may come after the sheet has ended, so it is waited for separately.
        EXPECT_TRUE(runUntil(
            [&] { return std::find(l.trace.begin(), l.trace.end(), "view: information view 3") != l.trace.end(); },
            20s));
    }
    EXPECT_FALSE(l.controller.upgradeIsAvailable());
    if (std::string(c.text).empty()) {
        EXPECT_EQ(shown.size(), before + 1) << "a newer version ends the sheet";
        // Ended by the program and not by a button, since this sheet has none.
        EXPECT_EQ(shown[before].endedWith, kModalResponseStop);
    } else {
        // The progress sheet has ended and a second one carries the result, with the OK button the
        // first one lacked.
        ASSERT_EQ(shown.size(), before + 2);
        EXPECT_EQ(shown[before + 1].request.messageText, c.text);
        EXPECT_EQ(shown[before + 1].request.buttons, std::vector<std::string>{"OK"});
        EXPECT_FALSE(shown[before + 1].endedWith) << "the answer stays until OK";
    }
    EXPECT_EQ(applicationState().updateCheckMode, 2);
}

// "Latest" sends 100, the version that is running, so the sheet names it. "Unreadable" sends text
// that is no property list, and the sheet quotes the reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManualUpdateCheck,
    ::testing::Values(ManualCase{"Newer", reply(Dict{{"version", "200"}}), true, ""},
                      ManualCase{"Latest", reply(Dict{{"version", "100"}}), false,
                                 "You are running version 100 which is the latest version."},
                      ManualCase{
                          "Unreadable", "{oops", false,
                          "The version check failed due to a “Unable to retrieve/parse update information” error.  "
                          "Please contact support@fennik.com if you need assistance."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchUpdateCheck, ChecksAtLaunchAndWarnsAfterThreeFailures) {
    MakerServersWorld world;
    // The launch's own check stays unanswered while the window opens.
    mltest::LoopbackHTTPSServer server(world.ca, [](const mltest::HTTPRequest&) {
        return mltest::HTTPResponse{200, "", true};
    });
    world.pointAt(server.host());
    (void)defaults().setInteger(3, UpdateManager::kFailureCountKey);
    // The second button is "OK". The first would start a manual check, and the mode read at the
    // end would no longer be that of the launch.
    world.app.presenter.script({kAlertSecondButtonReturn});
    Launched l;
    ASSERT_TRUE(l.launched);
    // The request has arrived but stays unanswered, so the warning below can come only from the
    // three failures stored before the launch.
    ASSERT_TRUE(runUntil([&] { return server.requestCount == 1; }, 20s)) << "the launch checks";
    ASSERT_TRUE(runUntil([&] { return !world.app.presenter.shown().empty(); }, 5s));
    const auto& warning = world.app.presenter.shown().back().request;
    EXPECT_EQ(warning.messageText, "Unable to detect new versions.");
    EXPECT_EQ(warning.informativeText,
              "The last 3 attempts to check our servers for a new version have failed.  A manual version check will "
              "provide an error message that may help you diagnose the problem. Please contact support@fennik.com if "
              "you need assistance.");
    EXPECT_EQ(warning.buttons, (std::vector<std::string>{"Manual Check", "OK"}));
    // 1 after a check made by the launch; the manual check above leaves 2.
    EXPECT_EQ(applicationState().updateCheckMode, 1);
}

TEST(LaunchUpdateCheck, NothingIsAskedWithAutomaticChecksOff) {
    MakerServersWorld world;
    mltest::LoopbackHTTPSServer server(world.ca, [](const mltest::HTTPRequest&) {
        return mltest::HTTPResponse{200, newer()};
    });
    world.pointAt(server.host());
    (void)defaults().setInteger(5, UpdateManager::kFailureCountKey);
    // Set before the launch, which would otherwise check. The five stored failures are more than
    // the three that bring the warning, so its absence is due to this setting.
    MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(false);
    Launched l;
    ASSERT_TRUE(l.launched);
    // That nothing happens can be shown only by giving it time: the loop turns for 1.5 s, in which
    // a queued check would go out.
    runEventLoopFor(1500ms);
    EXPECT_EQ(server.requestCount, 0);
    for (const auto& m : world.app.presenter.messages()) EXPECT_NE(m, "Unable to detect new versions.");
}

// The update host offering version 200, with its release notes at
// /notes.rtf answered by `notes`; the application is pointed at it.
struct NewerVersionHost {
    // The handler captures `this`, so the object has to stay where it was made. infoURL is
    // declared before the server: it exists before the handler can run and is destroyed after the
    // server.
    NewerVersionHost(MakerServersWorld& world, std::function<mltest::HTTPResponse()> notes)
        : server(world.ca, [this, notes = std::move(notes)](const mltest::HTTPRequest& r) {
              if (r.path() == "/notes.rtf") return notes();
              return mltest::HTTPResponse{200, reply(Dict{{"version", "200"}, {"infoURL", infoURL}})};
          }) {
        // Possible only now that the server has its port. The application is pointed here last,
        // when the answer is complete.
        infoURL = "https://" + server.host() + "/notes.rtf";
        world.pointAt(server.host());
    }
    std::string infoURL;
    mltest::LoopbackHTTPSServer server;
};

// While the notes are on their way the field says so; then it shows them, or
// says they could not be loaded.
TEST(NewVersionView, TheNotesFieldSaysLoadingUntilTheNotesComeOrFail) {
    struct Case {
        const char* what;
        int status;
        const char* shown;
    } cases[] = {
        {"notes served", 200, "Faster copies."},
        {"notes missing", 404, "The release notes of the new version could not be loaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakerServersWorld world;
        // Holds back the answer to the notes request. Declared before the host, whose handler
        // reads it, so it outlives the server.
        std::atomic<bool> release{false};
        NewerVersionHost host(world, [&] {
            while (!release) std::this_thread::sleep_for(10ms);
            return mltest::HTTPResponse{c.status, c.status == 200 ? "{\\rtf1\\ansi Faster copies.\\par}" : ""};
        });
        // The shared manager has to know the new version and its notes address before the
        // controller asks for them. This check is not held back, since the wait applies to
        // /notes.rtf only.
        ASSERT_TRUE(check(UpdateManager::defaultManager()).finished);

        MLInfoUpgradeController controller;
        UpgradeView view(controller);
        view.show();
        // Stands in for the window bringing the view in, which is what starts loading the notes.
        controller.crossFadeViewWillSwitchToSubview();
        // Gives the request time to go out and the field time to update; the notes cannot have
        // come, as the server still waits.
        runEventLoopFor(200ms);
        EXPECT_TRUE(controller.isLoadingReleaseInfo());
        EXPECT_EQ(view.notesField()->toPlainText(), "Loading the release notes of the new version...");
        release = true;
        // The flag has to clear on failure too, or the field would go on saying that it is
        // loading.
        ASSERT_TRUE(runUntil([&] { return !controller.isLoadingReleaseInfo(); }, 20s));
        EXPECT_TRUE(view.notesField()->toPlainText().contains(c.shown))
            << view.notesField()->toPlainText().toStdString();
    }
}

}  // namespace
}  // namespace mluitest

namespace mluitest {
namespace {

// Looks for a whole line as RecordingView writes it, with its "view: " prefix, so view 3 is not
// mistaken for view 30.
bool traced(const std::vector<std::string>& trace, const std::string& line) {
    return std::find(trace.begin(), trace.end(), line) != trace.end();
}

TEST(NewVersionView, ShowsTheNotesOfTheNewerVersionOnceAndNotNowGoesBack) {
    MakerServersWorld world;
    NewerVersionHost host(world, [] { return mltest::HTTPResponse{200, "{\\rtf1\\ansi Faster copies.\\par}"}; });
    // Without this the launch could find version 200 by itself, and the view would not be the
    // result of the manual check.
    MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(false);
    Launched l;
    ASSERT_TRUE(l.launched);
    // Runs what the launch queued, so the next line would catch a view shown too early.
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(traced(l.trace, "view: information view 3")) << "nothing was reported yet";

    // The manual check finds the newer version: its sheet ends and the view shows.
    l.controller.checkForNewVersion();
    ASSERT_TRUE(runUntil([&] { return traced(l.trace, "view: information view 3"); }, kSlowStepTimeout));
    // (The window tells the controller as the view comes in; this view records only.)
    l.controller.informationViewWillAppear(3);
    auto& upgrade = l.controller.upgradeViewController();
    // The notes are fetched from the server, so they come some time after the view does.
    ASSERT_TRUE(runUntil([&] { return upgrade.releaseInfo().has_value(); }, kSlowStepTimeout));
    EXPECT_NE(upgrade.releaseInfo()->string().find("Faster copies."), std::string::npos);
    EXPECT_EQ(upgrade.headline(), "Mirrorlark 200 is available.");

    // Once: the next restore of the window leaves the view alone.
    l.trace.clear();
    // Restoring the window is an occasion on which a waiting update could be shown again. The
    // trace was emptied first, so a line for view 3 would be a new one.
    l.controller._restoreMainWindowSettings();
    runEventLoopFor(300ms);
    EXPECT_FALSE(traced(l.trace, "view: information view 3"));

    // Calling an empty std::function throws, so the launched controller must have set this first.
    ASSERT_TRUE(upgrade.notNow);
    upgrade.notNow();
    ASSERT_FALSE(l.trace.empty());
    // The last line of the trace, so view 0 is where the window ends up and not just a step on the
    // way.
    EXPECT_EQ(l.trace.back(), "view: information view 0");
}

TEST(NewVersionView, TheWidgetShowsTheHeadlineAndTheWholeNotesAndItsButtonsAct) {
    MakerServersWorld world;
    NewerVersionHost host(world, [] {
        return mltest::HTTPResponse{200,
                                    "{\\rtf1\\ansi Mirrorlark 2.0\\par Faster Smart Updates of deep folders.\\par "
                                    "Fixes for scheduled copies.\\par}"};
    });
    // Fills the shared manager, from which the headline and the notes address come.
    ASSERT_TRUE(check(UpdateManager::defaultManager()).finished);

    MLInfoUpgradeController controller;
    UpgradeView view(controller);
    int reported = 0;
    // Connected before the view is shown, so that no height reported during loading is missed.
    view.heightChanged = [&](int h) { reported = h; };
    view.resize(560, view.sizeHint().height());
    view.show();
    controller.crossFadeViewWillSwitchToSubview();
    ASSERT_TRUE(runUntil([&] { return controller.releaseInfo().has_value(); }, 20s));
    // Does the window's part: it gives the view the height it asked for. Whether the notes fit
    // without a scroll bar can be judged only at that height and after the layout has run.
    view.resize(560, reported);
    runEventLoopFor(100ms);
    EXPECT_EQ(view.headlineLabel()->text(), "Mirrorlark 200 is available.");
    EXPECT_TRUE(view.notesField()->toPlainText().contains("Faster Smart Updates of deep folders."));
    // A height below the layout's minimum would squeeze the notes or the buttons.
    EXPECT_GE(reported, view.layout()->minimumSize().height());
    EXPECT_FALSE(view.notesField()->verticalScrollBar()->isVisible()) << "three lines fit without scrolling";
    // Saves a picture only when a folder is named in the environment; an ordinary run skips this.
    if (const char* dir = std::getenv("ML_SCREENSHOT_DIR"))
        EXPECT_TRUE(view.grab().save(QString("%1/new-version-view.png").arg(dir), "PNG"));

    int upgrades = 0, notNows = 0;
    // Counters take the place of the real actions, so the clicks start no download and change no
    // window. Each button must call its own action exactly once.
    controller.upgrade = [&] { ++upgrades; };
    controller.notNow = [&] { ++notNows; };
    view.upgradeButton()->click();
    view.notNowButton()->click();
    EXPECT_EQ(upgrades, 1);
    EXPECT_EQ(notNows, 1);
}

}  // namespace
}  // namespace mluitest
