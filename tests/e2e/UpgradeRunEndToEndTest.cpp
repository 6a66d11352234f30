// The upgrade of the application, as root: the bundle's Upgrade plan prepared
// for a settings document and run by the command processor through the real
// agent, downloading from an HTTPS server on the loopback interface. A signed
// archive replaces the bundle; a bad signature, a failed download or an
// address off the update host fail the run and leave the bundle as it was.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/LoopbackHTTPSServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/RunTestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using N = CommandProcessor;

using mltest::LoopbackHTTPSServer;

// The result depends on the version alone, so the test can compare the installed file whole with
// infoPlist("100") or infoPlist("200"). The version goes into the XML unescaped and must hold no
// markup characters.
std::string infoPlist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.fennik.Mirrorlark</string>"
           "<key>CFBundleExecutable</key><string>Mirrorlark</string>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

// Throws instead of asserting: a fatal assertion would return from this helper alone, while the
// exception also ends SetUp, with the tool's error text. argv must name at least the program.
void runOrFail(const std::vector<std::string>& argv) {
    auto r = mltest::run(argv);
    if (r.status != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}

struct UpgradeCase {
    const char* name;
    const char* served;  // what the archive's address gives: "signed", "forged", "missing"
    bool onUpdateHost;
    bool installs;
    const char* logged;       // a text the run log or diagnostics hold
    bool openFolder = false;  // the bundle's folder is one its group may write to
};

// SetUp builds a private installation, the keys, the signed archive and the configuration, then
// starts the agent; TearDown undoes the process-wide settings. The member order matters: bundle
// and keys are initialised from at and keyDir, which must be declared before them.
class UpgradeRunEndToEnd : public ::testing::TestWithParam<UpgradeCase> {
protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip here, so the steps there must cope with an
        // agent that was never started and a shell without a document.
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        const fs::path build = ML_BUNDLE_DIR;
        // The installed application: a bundle of its own (so that it can be
        // replaced), with the build's resources and platform tools.
        fs::create_directories(bundle / "Contents/MacOS");
        mltest::writeFile(bundle / "Contents/Info.plist", infoPlist("100"));
        mltest::writeFile(bundle / "Contents/MacOS/old-version-marker", "old");
        fs::copy(build / "Contents/Resources", bundle / "Contents/Resources", fs::copy_options::recursive);
        fs::create_directory_symlink(build / "Contents/Platform", bundle / "Contents/Platform");
        platform::Bundle::setMainBundlePathForTesting(bundle);

        // The maker's key pair and the update server's certificate.
        runOrFail({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   (keys / "signing.pem").string()});
        runOrFail({"openssl", "pkey", "-in", (keys / "signing.pem").string(), "-pubout", "-out",
                   (keys / "public.pem").string()});
        // The public half of this key is configured nowhere, so a signature made with it is well
        // formed yet does not verify against public.pem.
        runOrFail({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   (keys / "other.pem").string()});
        runOrFail({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   (keys / "server-key.pem").string()});
        // The certificate is self-signed, so the same file serves as the server's certificate and
        // as UpdateCAFile. The address stands in subjectAltName as an IP entry because that is
        // where TLS clients look when the host is an IP address.
        runOrFail({"openssl", "req", "-x509", "-new", "-key", (keys / "server-key.pem").string(), "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-out",
                   (keys / "server.pem").string()});

        // The new version: the same bundle at version 200, packed and signed.
        fs::path staging = at.path() / "staging/Mirrorlark.app";
        fs::create_directories(staging / "Contents/MacOS");
        fs::copy(bundle / "Contents/Resources", staging / "Contents/Resources", fs::copy_options::recursive);
        // Without -h, tar stores a symbolic link as a link, so the archive carries a pointer to
        // the build's platform tools and not a copy of them.
        fs::create_directory_symlink(build / "Contents/Platform", staging / "Contents/Platform");
        mltest::writeFile(staging / "Contents/Info.plist", infoPlist("200"));
        mltest::writeFile(staging / "Contents/MacOS/new-version-marker", "new");
        fs::path archive = at.path() / "update.tar.gz";
        // With -C the member names start at Mirrorlark.app and hold nothing of the temporary path.
        runOrFail({"tar", "-czf", archive.string(), "-C", (at.path() / "staging").string(), "Mirrorlark.app"});
        // Both signatures cover the finished archive, so they must be made after tar has run. The
        // signed and forged cases then serve identical archive bytes and differ in the signature
        // alone.
        runOrFail({"openssl", "dgst", "-sha256", "-sign", (keys / "signing.pem").string(), "-out",
                   (at.path() / "good.sig").string(), archive.string()});
        runOrFail({"openssl", "dgst", "-sha256", "-sign", (keys / "other.pem").string(), "-out",
                   (at.path() / "forged.sig").string(), archive.string()});

        mlcopytest::writePlatformConfig(at.path() / "platform.plist",
                                        platform::plist::Dict{{"VolumesRoot", (at.path() / "Volumes").string()},
                                                              {"UpdateHost", "127.0.0.1"},
                                                              {"UpdatePublicKey", (keys / "public.pem").string()},
                                                              {"UpdateCAFile", (keys / "server.pem").string()}});
        setenv("MIRRORLARK_PLATFORM", (at.path() / "platform.plist").c_str(), 1);
        // A proxy from the caller's environment could draw the request away from the loopback
        // server, so these go before the agent starts.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);
        // The configuration is reloaded once the variable names the new file, and the defaults and
        // settings are reset after it, so that nothing kept from an earlier test is used with this
        // one's configuration.
        platform::Config::reloadForTesting();
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
        Logger::sharedInstance().newLogInFolder(logs.path().string());
        // A failed assertion inside start() returns from start() only. As the last step of SetUp
        // that is enough: GoogleTest does not run the test body after a fatal failure in SetUp.
        agent.start();
    }
    void TearDown() override {
        // The agent stops first, while the configuration and bundle path it was started under are
        // still set.
        agent.stop();
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        // Blocks still queued run here, while the fixture's members exist; they are destroyed only
        // after TearDown returns.
        platform::dispatch::drainMainQueue();
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }

    // What is left beside the bundle besides the bundle itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // Entries are the given directory joined with a name, so the bundle's own entry compares
        // equal to bundle. The listing does not descend: a stray file inside the bundle is not
        // reported.
        for (const auto& e : fs::directory_iterator(bundle.parent_path()))
            if (e.path() != bundle) out.push_back(e.path().filename());
        return out;
    }

    PrivateHome home;
    FakeMainController shell;
    mltest::TempDir at{"mlupgrade-e2e"};
    mltest::TempDir keyDir{"mlupgrade-keys"};
    mltest::TempDir logs{"mlupgrade-e2e-logs"};
    // The bundle has a parent folder of its own, so that the archive, the signatures and the
    // staging folder, which lie directly under at, do not count as leftovers.
    const fs::path bundle = at.path() / "Applications/Mirrorlark.app";
    const fs::path keys = keyDir.path();
    RunRecorder recorder;
    // The build's agent serves the copied bundle; its process group goes with the test.
    struct Agent {
        pid_t pid = -1;
        void start() {
            // The copied bundle's Contents/MacOS holds only a marker file, so the agent has to
            // come from the build. The path must be set before the task starts.
            AuthTaskController::sharedTask().setAgentPathForTesting(fs::path(ML_BUNDLE_DIR) / "Contents/MacOS/MLAgent");
            ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());
            pid = AuthTaskController::sharedTask().toolPID();
        }
        void stop() {
            AuthTaskController::sharedTask().stopTask();
            // A negative argument addresses a whole process group: pid 1234 gives kill(-1234). The
            // guard matters when start() never got a pid, since -1 would turn into kill(1), which
            // is the init process, and 0 would hit the test's own group.
            if (pid > 0) ::kill(-pid, SIGKILL);
            AuthTaskController::sharedTask().setAgentPathForTesting(std::nullopt);
        }
    } agent;
};

TEST_P(UpgradeRunEndToEnd, InstallsOnlyWhatTheMakerSigned) {
    const UpgradeCase c = GetParam();
    // The update information names the file with a blank, which reaches the
    // server escaped.
    std::map<std::string, std::string> files;
    // For "missing" the map stays empty, so the server has neither the archive nor its signature
    // to give.
    if (std::string(c.served) != "missing") {
        files["/Mirrorlark/Mirrorlark%202.tar.gz"] = mltest::readFile(at.path() / "update.tar.gz");
        files["/Mirrorlark/Mirrorlark%202.tar.gz.sig"] =
            mltest::readFile(at.path() / (std::string(c.served) == "signed" ? "good.sig" : "forged.sig"));
    }
    LoopbackHTTPSServer server(keys / "server.pem", keys / "server-key.pem", files);
    // 0775 gives the group write access to the folder that holds the bundle. It has to be set
    // before the run starts, since the refusal is expected before anything is fetched.
    if (c.openFolder) fs::permissions(bundle.parent_path(), fs::perms(0775));
    shell.downloadURL_ = std::string("https://") + (c.onUpdateHost ? "127.0.0.1" : "localhost") + ":" +
                         std::to_string(server.port()) + "/Mirrorlark/Mirrorlark 2.tar.gz";

    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    d->addWindowController(&shell.mainWindowController());
    // The flag comes before the run mode and the transcript path are read; both are expected to be
    // those of an upgrade.
    MLAppSettings::sharedSettings().setUserWillUpgrade(true);
    ASSERT_EQ(MLAppSettings::sharedSettings().runMode(), 4);
    auto plan = MLAppSettings::sharedSettings().transcriptPath();
    ASSERT_TRUE(plan);
    EXPECT_EQ(fs::path(*plan).filename(), "Upgrade.plist");
    auto& processor = CommandProcessor::sharedProcessor();
    ASSERT_TRUE(processor.setTranscriptFile(*plan));
    ASSERT_EQ(processor.preFlightCheck(), std::nullopt);
    processor.start();
    ASSERT_TRUE(runUntilTheRunEnds(recorder)) << ::testing::PrintToString(recorder.names());
    const std::string logText = savedRunLogAndDiagnostics();
    // The four failing cases share the checks in the else branch below, so this text is what shows
    // that each failed for its own reason.
    EXPECT_NE(logText.find(c.logged), std::string::npos) << logText;

    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "nothing of the upgrade stays beside the bundle";
    if (c.installs) {
        ASSERT_TRUE(recorder.has(N::kTranscriptCompleteNotification)) << logText;
        EXPECT_FALSE(recorder.has(N::kCommandFailedNotification));
        EXPECT_EQ(mltest::readFile(bundle / "Contents/Info.plist"), infoPlist("200"));
        EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/new-version-marker"));
        // The old marker is not in the archive. Its absence shows that the bundle was replaced as
        // a whole and not unpacked over the old one.
        EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/old-version-marker"));
        EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/.runtime.sh"));
    } else {
        EXPECT_TRUE(recorder.has(N::kCommandFailedNotification)) << logText;
        EXPECT_TRUE(recorder.has(N::kTranscriptAbortedNotification)) << logText;
        EXPECT_FALSE(recorder.has(N::kTranscriptCompleteNotification));
        EXPECT_EQ(mltest::readFile(bundle / "Contents/Info.plist"), infoPlist("100"));
        EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/old-version-marker"));
        EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/new-version-marker"));
    }
    // These two cases must be refused before any request is made, unlike the forged one, which has
    // to download before it can fail.
    if (!c.onUpdateHost || c.openFolder) EXPECT_EQ(server.requestCount, 0) << "nothing is fetched";
}

// The last argument turns each case's name into the test's suffix, as in
// InstallsOnlyWhatTheMakerSigned/Signed, so names must be unique and made of letters, digits and
// underscores. Only the last case sets openFolder.
INSTANTIATE_TEST_SUITE_P(
    Archives, UpgradeRunEndToEnd,
    ::testing::Values(UpgradeCase{"Signed", "signed", true, true, "Installed the new version in "},
                      UpgradeCase{"ForgedSignature", "forged", true, false,
                                  "The signature of the new version does not verify; it is not installed"},
                      UpgradeCase{"DownloadFails", "missing", true, false, "Could not download the new version: "},
                      UpgradeCase{"OtherHost", "signed", false, false, "is not offered by the update server 127.0.0.1"},
                      UpgradeCase{"FolderOthersCanChange", "signed", true, false,
                                  "The application's folder cannot take an upgrade: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mlsessiontest
