// MLSnapshotUtil end to end: the real tool, started by a trusted stand-in for
// the application, against a private SnapshotWarden on real loop volumes.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "snapshots/tests/WardenFixture.h"

using namespace snaptest;
namespace plist = platform::plist;

namespace {

// Expected output is built with the same URL code that the service's texts use, so escaping and
// the trailing slash need not be repeated by hand.
std::string urlOf(const fs::path& p) { return snapshots::ServiceURL::fromPath(p.string()).absoluteString(); }

// Runs the tool as the application would: a child that leads its own process
// group under the trusted parent.
// `asUser` runs both as another user, as the application of that user would,
// from `programs` (a folder with copies of both, see ProgramCopies).
mltest::CommandResult util(const Warden& w, std::vector<std::string> args, std::vector<std::string> asUser = {},
                           const fs::path& programs = {}) {
    // The order matters, as each program starts the one after it: the optional user-switching
    // command with its options, the launcher, the tool, then the tool's arguments. With `asUser`
    // empty the line starts at the launcher.
    std::vector<std::string> argv = asUser;
    argv.push_back(programs.empty() ? launcherProgram().string() : (programs / "launcher").string());
    argv.push_back(programs.empty() ? toolProgram().string() : (programs / "MLSnapshotUtil").string());
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment comes from `w`, which ties the run to that private service.
    return runWith(argv, w.environment());
}

// Copies of the launcher and the tool in a folder every user can enter: the
// build itself may lie where another user cannot reach it (a clone under /root).
struct ProgramCopies {
    ProgramCopies() {
        ::chmod(dir.path().c_str(), 0755);
        fs::copy_file(launcherProgram(), dir / "launcher");
        fs::copy_file(toolProgram(), dir / "MLSnapshotUtil");
    }
    const fs::path& path() const { return dir.path(); }
    // The configuration of a service that trusts the copied launcher.
    plist::Dict trustingConfig() const {
        // Only the copied launcher is named here, so runs against a service with this
        // configuration have to pass path() as `programs`.
        return plist::Dict{{"TrustedParents", plist::Array{plist::Value((dir / "launcher").string())}}};
    }
    // Initialised before the constructor body runs, so the copies already have a folder to go
    // into.
    mltest::TempDir dir{"mlsnaputil-programs"};
};

// Each test gets a fresh btrfs volume with one known file and a service of its own, so no snapshot
// carries over from one test to the next.
class SnapshotUtil : public ::testing::Test {
protected:
    void SetUp() override {
        ML_REQUIRE_ROOT();
        volume.emplace("btrfs", 128, "Tool");
        volume->mount();
        // Other users may reach the volume (the allow-list tests run as one).
        ::chmod(volume->mountPoint().parent_path().c_str(), 0755);
        ::chmod(volume->mountPoint().c_str(), 0755);
        // The tests read this text back through a mounted snapshot to tell the snapshot from the
        // live volume.
        mltest::writeFile(volume->mountPoint() / "file.txt", "before\n");
        warden.emplace();
    }
    // The order is deliberate: mounted snapshots go first because they would keep the volume busy,
    // then the service, then the volume. Results of umount2 are ignored, since a registered path
    // may never have been mounted.
    void TearDown() override {
        for (auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
        warden.reset();
        volume.reset();
    }
    std::string vol() const { return volume->mountPoint().string(); }
    // Runs as the current user with the programs of the build; tests that need another user call
    // util directly.
    mltest::CommandResult tool(std::vector<std::string> args) { return util(*warden, std::move(args)); }

    // Optional, so that both are created in SetUp after the check for root, and can be destroyed
    // in a chosen order or replaced by a test.
    std::optional<mltest::LoopVolume> volume;
    std::optional<Warden> warden;
    // Tests add a path before they try to mount on it, so TearDown detaches it even if an
    // assertion ends the test early.
    std::vector<fs::path> mounts;
};

// One snapshot is taken through its whole life. The steps build on each other: after the rename
// only the new name exists, and the last list has to be empty again.
TEST_F(SnapshotUtil, CreateListRenameMountDelete) {
    auto created = tool({"create", "--volume", vol(), "--name", "com.tallowbrook.a"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Created snapshot com.tallowbrook.a\n");
    EXPECT_EQ(created.err, "");

    auto listed = tool({"list", "-v", vol()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "com.tallowbrook.a\n");
    // list is the default subcommand.
    auto byDefault = tool({"-v", vol()});
    EXPECT_EQ(byDefault.status, 0);
    EXPECT_EQ(byDefault.out, "com.tallowbrook.a\n");

    auto extended = tool({"list", "-v", vol(), "-x"});
    EXPECT_EQ(extended.status, 0);
    // The creation time varies, so it is matched by shape. The bytes E2 80 AF are U+202F in UTF-8,
    // as printed before AM or PM. The path is put in with its special characters escaped by a
    // backslash, since a dot would otherwise match any character.
    std::regex line(
        "snapshot: com\\.tallowbrook\\.a, created: [A-Z][a-z]+ [0-9]+, [0-9]{4} at [0-9:]+\xE2\x80\xAF[AP]M .+"
        ", size: Zero KB bytes, path: " +
        std::regex_replace(urlOf(volume->mountPoint() / ".mlsnapshots" / "com.tallowbrook.a"),
                           std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
        "\n");
    // regex_match covers the whole output, so a second line or a stray prefix also fails.
    EXPECT_TRUE(std::regex_match(extended.out, line)) << extended.out;

    auto renamed = tool({"rename", "-v", vol(), "-n", "com.tallowbrook.a", "--new-name", "com.tallowbrook.b"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "Renamed snapshot com.tallowbrook.a -> com.tallowbrook.b\n");

    // Changed after the snapshot was taken: reading "before\n" through the mount proves that it
    // shows the snapshot and not the live volume.
    mltest::writeFile(volume->mountPoint() / "file.txt", "after\n");
    mltest::TempDir at("mlsnaputil");
    mounts.push_back(at.path());
    auto mounted = tool({"mount", "-v", vol(), "-n", "com.tallowbrook.b", "-p", at.path().string()});
    EXPECT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(mounted.out, "Mounted snapshot " + at.path().string() + "\n");
    EXPECT_EQ(mltest::readFile(at.path() / "file.txt"), "before\n");
    // Runs as root, so permission bits would not stop the write; EROFS shows that the mount itself
    // is read-only.
    EXPECT_LT(::open((at.path() / "x").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    EXPECT_EQ(errno, EROFS);
    // A plain unmount rather than a lazy one, so the snapshot is really released before it is
    // deleted.
    ASSERT_EQ(::umount2(at.path().c_str(), 0), 0);
    // Already unmounted, so TearDown has nothing left to detach.
    mounts.clear();

    auto deleted = tool({"delete", "-v", vol(), "-n", "com.tallowbrook.b"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Deleted snapshot com.tallowbrook.b\n");

    // An empty list is a success: the message goes to standard output and the status stays 0.
    auto empty = tool({"list", "-v", vol()});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No snapshots available on " + urlOf(volume->mountPoint()) + "\n");
}

// Standard output gets a line saying what failed, and standard error gets the reason. Status 1
// stands for a failure of the operation, as opposed to 64 for refused arguments.
TEST_F(SnapshotUtil, FailuresAreShownTwice) {
    auto deleted = tool({"delete", "-v", vol(), "-n", "com.tallowbrook.nothing"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.out, "Failed to delete snapshot com.tallowbrook.nothing\n");
    EXPECT_EQ(deleted.err, "Error: The operation couldn’t be completed. No such file or directory\n");

    // The first create has to succeed so that the second one meets an existing name.
    ASSERT_EQ(tool({"create", "-v", vol(), "-n", "com.tallowbrook.x"}).status, 0);
    auto again = tool({"create", "-v", vol(), "-n", "com.tallowbrook.x"});
    EXPECT_EQ(again.status, 1);
    // The create message ends in a full stop while the delete, rename and mount messages do not;
    // the comparison is exact, so the difference counts.
    EXPECT_EQ(again.out, "Failed to create snapshot com.tallowbrook.x.\n");
    EXPECT_EQ(again.err,
              "Error: Failed to create snapshot com.tallowbrook.x on volume " + urlOf(vol()) + ": File exists\n");

    // The tool takes a new name without the prefix; the service does not.
    auto renamed = tool({"rename", "-v", vol(), "-n", "com.tallowbrook.x", "--new-name", "plain"});
    // Status 1 without usage text shows that the refusal came from the service: a bad name caught
    // by the tool itself ends with 64.
    EXPECT_EQ(renamed.status, 1);
    EXPECT_EQ(renamed.out, "Failed to rename snapshot to plain\n");
    EXPECT_EQ(renamed.err, "Error: Snapshot name must start with “com.tallowbrook.” prefix\n");

    // A mount point the peer does not own.
    mltest::TempDir base("mlsnaputil");
    fs::create_directory(base / "foreign");
    // The tests run as root, so giving the folder another owner makes it foreign to the peer.
    ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
    auto mounted = tool({"mount", "-v", vol(), "-n", "com.tallowbrook.x", "-p", (base / "foreign").string()});
    EXPECT_EQ(mounted.status, 1);
    EXPECT_EQ(mounted.out, "Failed to mount snapshot com.tallowbrook.x\n");
    EXPECT_EQ(mounted.err,
              "Error: Unable to mount snapshot com.tallowbrook.x on directory " + (base / "foreign").string() + "\n");
    // findmnt fails when nothing is mounted at the path, so this confirms that the refused request
    // left no mount behind.
    EXPECT_NE(mltest::run({"findmnt", "-n", (base / "foreign").string()}).status, 0);
}

TEST_F(SnapshotUtil, ValidationFailuresComeWithTheUsage) {
    // The message is only compared as a prefix. For errors of the argument parser just "Error: "
    // is fixed, so its exact wording may change without breaking the test.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"create", "-v", vol(), "-n", "com.apple.TimeMachine.2024"},
         "Error: Snapshot name must start with “com.tallowbrook.” prefix\n"},
        {{"delete", "-v", vol(), "-n", "tallowbrook.x"},
         "Error: Snapshot name must start with “com.tallowbrook.” prefix\n"},
        {{"create", "-v", vol() + "/no/such/folder", "-n", "com.tallowbrook.x"}, "Error: Volume path does not exist\n"},
        {{"list", "-v", "/no/such/volume"}, "Error: Volume path does not exist\n"},
        {{"create", "-v", vol()}, "Error: "},
        {{"mount", "-v", vol(), "-n", "com.tallowbrook.x"}, "Error: "},
        {{"list", "--bogus"}, "Error: "},
    };
    for (const auto& c : cases) {
        auto r = tool(c.args);
        // Names the case by its first and last argument if a check fails.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 looks only at the start, so this is a "starts with" test; the
        // usage text may follow.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    // Nothing reached the service.
    EXPECT_FALSE(fs::exists(volume->mountPoint() / ".mlsnapshots"));
}

// Help and version count as success and go to standard output, unlike the usage text after a wrong
// argument, which goes to standard error with status 64.
TEST_F(SnapshotUtil, HelpAndVersion) {
    auto help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Mirrorlark APFS snapshot utility"), std::string::npos);
    for (const char* word :
         {"list", "create", "delete", "rename", "mount", "List available snapshots on volume", "Remove snapshot"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    // Despite the variable's name this is the help of mount, which is why --mount-point is among
    // the expected texts.
    auto createHelp = tool({"mount", "--help"});
    EXPECT_EQ(createHelp.status, 0);
    for (const char* text : {"snapshot volume URL (e.g. file://Volumes/Macintosh HD\n", "name of snapshot",
                             "--mount-point", "directory mountpoint for snapshot"})
        EXPECT_NE(createHelp.out.find(text), std::string::npos) << text << "\n" << createHelp.out;
    auto version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.1\n");
}

TEST_F(SnapshotUtil, OnlyUnderTheApplication) {
    // The tool gives this same text for both refused starts below, followed by the usage.
    const std::string refusal = "Error: MLSnapshotUtil can not be used by any application other than Mirrorlark\n";
    // Started from a shell that gives it its own process group, as a terminal does.
    auto fromShell = runWith({"/bin/bash", "-c", "set -m; \"$0\" list -v \"$1\"", toolProgram().string(), vol()},
                             warden->environment());
    // bash takes the words after the script as $0 and $1, so the program and the volume need no
    // quoting, and `set -m` gives the tool its own process group. The group alone is not enough:
    // the parent is bash, so the tool refuses.
    EXPECT_EQ(fromShell.status, 64);
    EXPECT_EQ(fromShell.err.rfind(refusal, 0), 0u) << fromShell.err;
    EXPECT_NE(fromShell.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(fromShell.out, "");
    // Started straight from a program that is not the application.
    auto direct =
        runWith({toolProgram().string(), "create", "-v", vol(), "-n", "com.tallowbrook.x"}, warden->environment());
    // A create is used here because it would leave a trace: the missing .mlsnapshots folder shows
    // that the refusal came before any work.
    EXPECT_EQ(direct.status, 64);
    EXPECT_EQ(direct.err.rfind(refusal, 0), 0u) << direct.err;
    EXPECT_FALSE(fs::exists(volume->mountPoint() / ".mlsnapshots"));
    // The configured trusted parent is accepted.
    auto trusted = tool({"list", "-v", vol()});
    // The same volume and service work under the launcher, so the refusals above were due to the
    // parent alone.
    EXPECT_EQ(trusted.status, 0) << trusted.err;
}

// Walks one user through three stages: refused without an entry in the allow-list, allowed to list
// with one, and then held to its own folders when mounting.
TEST_F(SnapshotUtil, PeersOtherThanRootNeedTheAllowList) {
    TestUser user;
    ProgramCopies programs;
    // Destroys the service that SetUp started before building this one, which trusts the copied
    // launcher instead.
    warden.emplace(programs.trustingConfig());
    // Prefix that switches user and group. The supplementary groups are cleared too, so that none
    // of root's groups lends the user extra access.
    std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
                                    "--regid=" + std::to_string(user.gid()), "--clear-groups"};
    // Created as root, which needs no allow-list entry, so the user has something to list later.
    ASSERT_EQ(util(*warden, {"create", "-v", vol(), "-n", "com.tallowbrook.shared"}, {}, programs.path()).status, 0);

    auto refused = util(*warden, {"list", "-v", vol()}, asUser, programs.path());
    // Refusing the peer looks like a connection failure: status 1 and "Received error: " on
    // standard output, with no usage text.
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out.rfind("Received error: ", 0), 0u) << refused.out;

    // The list is plain text with the user's name on a line of its own.
    warden->setAllowList(user.name() + "\n");
    auto allowed = util(*warden, {"list", "-v", vol()}, asUser, programs.path());
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_EQ(allowed.out, "com.tallowbrook.shared\n");

    // An allowed user mounts only onto an empty folder of its own.
    mltest::TempDir base("mlsnaputil");
    ::chmod(base.path().c_str(), 0755);
    // Both folders are empty and differ only in their owner, so ownership alone decides between
    // the two mounts below.
    fs::create_directory(base / "root-owned");
    fs::create_directory(base / "own");
    ASSERT_EQ(::chown((base / "own").c_str(), user.uid(), user.gid()), 0);
    auto foreign =
        util(*warden, {"mount", "-v", vol(), "-n", "com.tallowbrook.shared", "-p", (base / "root-owned").string()},
             asUser, programs.path());
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.out, "Failed to mount snapshot com.tallowbrook.shared\n");
    // Registered before the attempt, so a failure after the mount still gets cleaned up.
    mounts.push_back(base / "own");
    auto own = util(*warden, {"mount", "-v", vol(), "-n", "com.tallowbrook.shared", "-p", (base / "own").string()},
                    asUser, programs.path());
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(mltest::readFile(base / "own" / "file.txt"), "before\n");
    // Unmounted before its folder goes, so that the folder goes too.
    EXPECT_EQ(::umount2((base / "own").c_str(), 0), 0);
}

// Stands outside the fixture because that would build a btrfs volume, so the check for root is
// repeated here.
TEST(SnapshotUtilVolumes, Ext4AnswersNoSnapshotSupport) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume ext4("ext4", 32, "Plain");
    ext4.mount();
    Warden warden;
    auto listed = util(warden, {"list", "-v", ext4.mountPoint().string()});
    // Listing treats a volume without snapshot support like an empty one, with status 0; only an
    // operation that needs the support reports its lack.
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "No snapshots available on " + urlOf(ext4.mountPoint()) + "\n");
    auto created = util(warden, {"create", "-v", ext4.mountPoint().string(), "-n", "com.tallowbrook.x"});
    EXPECT_EQ(created.status, 1);
    EXPECT_EQ(created.out, "Failed to create snapshot com.tallowbrook.x.\n");
    EXPECT_EQ(created.err, "Error: Volume " + urlOf(ext4.mountPoint()) + " does not support snapshots\n");
}

// Covers two ways to get no answer: a peer that accepts and stays silent, which ends by the
// timeout, and a socket that is not there, which fails on connecting.
TEST(SnapshotUtilConnection, EndsWhenNoReplyComes) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlsnapsilent");
    ::chmod(dir.path().c_str(), 0755);
    // A listener that takes the connection and never answers.
    fs::path sock = dir / "silent.sock";
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, and at most size - 1 bytes are copied, so the path stays terminated even if it
    // is cut.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    // The accepted socket is kept open on purpose. Closing it would end the stream, and the tool
    // would see a closed connection instead of silence.
    std::atomic<int> held{-1};
    // accept blocks until the tool connects, and util blocks until the tool ends, so the two need
    // separate threads.
    std::thread taker([&] { held = ::accept(lfd, nullptr, nullptr); });

    Warden warden(plist::Dict{{"SnapshotReplyTimeout", 1.0}});
    plist::Value cfg = plist::readFile(warden.config()).value();
    // Points the tool at the silent listener instead of this service's own socket; the rest of the
    // configuration, with the short reply timeout, is kept.
    cfg.set("SnapshotSocket", sock.string());
    ASSERT_TRUE(plist::writeFile(warden.config(), cfg));
    auto start = std::chrono::steady_clock::now();
    auto r = util(warden, {"list", "-v", "/"});
    // A wide margin over the configured timeout: the check is that the tool ends by itself, not
    // how exact its timer is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Received error: ", 0), 0u) << r.out;
    // `held` has its final value only once the thread has finished, so the join comes before it is
    // read.
    taker.join();
    if (held >= 0) ::close(held);
    ::close(lfd);

    // No service at all: the same, at once.
    ::unlink(sock.c_str());
    auto none = util(warden, {"list", "-v", "/"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out.rfind("Received error: ", 0), 0u) << none.out;
}

}  // namespace

namespace {

// A stand-in service that answers every request with one fixed reply.
class FixedReplyService {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    FixedReplyService(const fs::path& socket, snapshots::Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        // Serves a single connection and a single request, then ends. The request has to arrive as
        // a whole frame, but its content is not looked at.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client has come.
            if (c < 0) return;
            std::string bytes;
            if (snapshots::readFrame(c, bytes, 10000) == snapshots::FrameStatus::ok)
                snapshots::writeFrame(c, plist::toBinary(snapshots::encodeReply(reply_)));
            ::close(c);
        });
    }
    // The shutdown wakes an accept that is still waiting; without it the join could block for
    // ever. The descriptor is closed only after the join, so the thread never works on a closed or
    // reused number.
    ~FixedReplyService() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    // Read by the thread, so it is set in the initialiser list before the thread starts and is not
    // changed afterwards.
    snapshots::Reply reply_;
    int fd_ = -1;
    std::thread thread_;
};

mltest::CommandResult againstFixedReply(const snapshots::Reply& reply, std::vector<std::string> args) {
    Warden warden;
    fs::path sock = warden.folder() / "fixed.sock";
    plist::Value cfg = plist::readFile(warden.config()).value();
    cfg.set("SnapshotSocket", sock.string());
    if (!plist::writeFile(warden.config(), cfg)) throw std::runtime_error("config");
    // Declared after the warden and so destroyed before it: the listener is gone before the owner
    // of the folder that holds its socket.
    FixedReplyService service(sock, reply);
    return util(warden, std::move(args));
}

// The exit status follows the error, not the missing object. A reply with neither still prints the
// failure line, but leaves standard error empty and ends with 0.
TEST(SnapshotUtilReplies, AFailureWithoutAnErrorExitsZero) {
    ML_REQUIRE_ROOT();
    auto created = againstFixedReply(snapshots::Reply{}, {"create", "-v", "/", "-n", "com.tallowbrook.gone"});
    EXPECT_EQ(created.status, 0);
    EXPECT_EQ(created.out, "Failed to create snapshot com.tallowbrook.gone.\n");
    EXPECT_EQ(created.err, "");
    auto renamed = againstFixedReply(
        snapshots::Reply{}, {"rename", "-v", "/", "-n", "com.tallowbrook.a", "--new-name", "com.tallowbrook.b"});
    EXPECT_EQ(renamed.status, 0);
    EXPECT_EQ(renamed.out, "Failed to rename snapshot to com.tallowbrook.b\n");
}

TEST(SnapshotUtilReplies, AReplyOfAClassNotAdmittedIsAConnectionError) {
    ML_REQUIRE_ROOT();
    // A well-formed snapshot, so nothing but its class can be the reason for the refusal.
    snapshots::Snapshot s("com.tallowbrook.s", std::chrono::system_clock::now(),
                          snapshots::ServiceURL::fromPath("/x", true), 0);
    // A mount answers a URL, never a snapshot.
    auto mounted = againstFixedReply(snapshots::Reply{s, std::nullopt},
                                     {"mount", "-v", "/", "-n", "com.tallowbrook.s", "-p", "/tmp"});
    // For a mount replyClasses admits only "NSURL", so decoding fails on "Snapshot" and the tool
    // reports it as it does a lost connection, not as a failed mount.
    EXPECT_EQ(mounted.status, 1);
    EXPECT_EQ(mounted.out.rfind("Received error: ", 0), 0u) << mounted.out;
}

}  // namespace
