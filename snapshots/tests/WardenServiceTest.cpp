// The snapshot service on real btrfs and ext4 loop volumes, driven by a raw
// client that speaks the framed protocol without the tool.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "snapshots/SnapshotErrors.h"
#include "snapshots/tests/WardenFixture.h"

using namespace snaptest;
using snapshots::Reply;
using snapshots::Selector;
using snapshots::Snapshot;
namespace plist = platform::plist;

namespace {

// Points into r, so it is valid only while that reply lives. It is null when the reply holds
// something else, such as the empty object sent when there are no snapshots.
const std::vector<Snapshot>* listOf(const Reply& r) { return std::get_if<std::vector<Snapshot>>(&r.object); }

// A reply without a list gives no names. Tests therefore check the count first and only then
// dereference listOf.
std::vector<std::string> names(const Reply& r) {
    std::vector<std::string> n;
    if (auto* l = listOf(r))
        for (const auto& s : *l) n.push_back(s.name());
    return n;
}

// Gives each test a fresh btrfs volume and a service of its own. Both are optionals so that
// nothing is built before ML_REQUIRE_ROOT has been passed, and TearDown can reset them even if
// SetUp stopped early.
class BtrfsWarden : public ::testing::Test {
protected:
    void SetUp() override {
        ML_REQUIRE_ROOT();
        volume.emplace("btrfs", 128, "Snaps");
        volume->mount();
        // Written before any snapshot is taken, so each one holds this text and a later change to
        // the live file can be told from it.
        mltest::writeFile(volume->mountPoint() / "file.txt", "original\n");
        warden.emplace();
    }
    void TearDown() override {
        // Snapshot mounts go first because they keep the file system in use, then the service,
        // then the volume itself. MNT_DETACH works even on a busy mount, and the result is ignored
        // because a test may have unmounted the folder already.
        for (auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
        warden.reset();
        volume.reset();
    }
    // Only a failed exchange counts as a test failure here. An error carried inside the reply is
    // handed back for the caller to check, and after a failed exchange the caller gets an empty
    // Reply.
    Reply ask(const snapshots::Request& r) {
        auto reply = rawRequest(warden->socket(), r);
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().localizedDescription);
        return reply ? *reply : Reply{};
    }
    fs::path vol() const { return volume->mountPoint(); }

    std::optional<mltest::LoopVolume> volume;
    std::optional<Warden> warden;
    // Tests add a folder before they ask for the mount, so TearDown detaches it even when an
    // assertion ends the test early.
    std::vector<fs::path> mounts;
};

// Takes two snapshots through their whole life; each step relies on the names the one before it
// left.
TEST_F(BtrfsWarden, CreateListRenameDeleteThroughTheService) {
    const std::string name = "com.tallowbrook.first";
    Reply created = ask(request(Selector::createSnapshot, vol(), name));
    ASSERT_FALSE(created.error) << created.error->localizedDescription;
    auto* snap = std::get_if<Snapshot>(&created.object);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->name(), name);
    EXPECT_EQ(snap->path().path(), (vol() / ".mlsnapshots" / name).string());
    // The absolute value allows a creation time slightly ahead of or behind this clock.
    auto age = std::chrono::system_clock::now() - snap->created();
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(2));
    // Creation reports no size; sizes come only from a detailed listing.
    EXPECT_EQ(snap->size(), 0);
    // The snapshot is a read-only copy of the volume.
    EXPECT_EQ(mltest::readFile(vol() / ".mlsnapshots" / name / "file.txt"), "original\n");
    EXPECT_NE(::open((vol() / ".mlsnapshots" / name / "new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.second")).error);
    // Any item on the volume names the volume.
    Reply listed = ask(request(Selector::listSnapshots, vol() / "file.txt"));
    EXPECT_FALSE(listed.error);
    // The comparison includes the order. Creation order and alphabetical order agree for these two
    // names, so the test does not tell which one the service uses.
    EXPECT_EQ(names(listed), (std::vector<std::string>{name, "com.tallowbrook.second"}));

    Reply renamed = ask(request(Selector::renameSnapshot, vol(), name, "com.tallowbrook.renamed"));
    ASSERT_FALSE(renamed.error) << renamed.error->localizedDescription;
    ASSERT_TRUE(std::holds_alternative<Snapshot>(renamed.object));
    EXPECT_EQ(std::get<Snapshot>(renamed.object).name(), "com.tallowbrook.renamed");
    EXPECT_FALSE(fs::exists(vol() / ".mlsnapshots" / name));

    // Renaming onto an existing snapshot never replaces it.
    Reply clash = ask(request(Selector::renameSnapshot, vol(), "com.tallowbrook.second", "com.tallowbrook.renamed"));
    ASSERT_TRUE(clash.error);
    EXPECT_EQ(clash.error->domain, "NSPOSIXErrorDomain");
    // The error names the snapshot that was to be renamed, not the one that already has the wanted
    // name.
    EXPECT_EQ(clash.error->userInfo.at("NSFilePath"), "com.tallowbrook.second");

    // These two are all that is left: the first snapshot became the renamed one, and the refused
    // rename changed nothing. Deleting both sets up the empty listing below.
    for (std::string n : {"com.tallowbrook.renamed", "com.tallowbrook.second"}) {
        Reply deleted = ask(request(Selector::deleteSnapshot, vol(), n));
        EXPECT_FALSE(deleted.error);
        ASSERT_TRUE(std::holds_alternative<std::string>(deleted.object));
        // A delete answers with the name it was given, on success as well as on failure.
        EXPECT_EQ(std::get<std::string>(deleted.object), n);
    }
    // No snapshot left: no array, and a POSIX error that names the volume.
    Reply empty = ask(request(Selector::listSnapshots, vol()));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.object));
    ASSERT_TRUE(empty.error);
    EXPECT_EQ(empty.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(empty.error->userInfo.at("NSURL"), snapshots::ServiceURL::fromPath(vol().string()).absoluteString());
}

// This reply carries an object and an error together, so a client must not take the presence of a
// name as success. A name that breaks the naming rules is answered without the object instead.
TEST_F(BtrfsWarden, FailedDeleteAnswersTheNameAndTheError) {
    Reply r = ask(request(Selector::deleteSnapshot, vol(), "com.tallowbrook.missing"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r.object));
    EXPECT_EQ(std::get<std::string>(r.object), "com.tallowbrook.missing");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(r.error->code, ENOENT);
    EXPECT_EQ(r.error->userInfo.at("NSFilePath"), "com.tallowbrook.missing");
}

// A name already in use is reported in the service's own error domain, with the system's text for
// EEXIST at the end of the message, unlike the POSIX error of a clashing rename.
TEST_F(BtrfsWarden, CreatingAnExistingNameFails) {
    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.twice")).error);
    Reply again = ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.twice"));
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->domain, "SnapshotWarden.SnapshotError");
    EXPECT_EQ(again.error->code, 1);
    EXPECT_EQ(again.error->localizedDescription, "Failed to create snapshot com.tallowbrook.twice on volume " +
                                                     snapshots::ServiceURL::fromPath(vol().string()).absoluteString() +
                                                     ": " + std::strerror(EEXIST));
}

TEST_F(BtrfsWarden, ListingHasNoFixedLimit) {
    // Far more entries than one small listing buffer would hold.
    std::vector<std::string> made;
    // Each name is 83 or 84 bytes long, so the forty of them come to 3350 bytes.
    for (int i = 0; i < 40; ++i) {
        std::string n = "com.tallowbrook.many-" + std::string(60, 'x') + "-" + std::to_string(i);
        ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), n)).error) << n;
        made.push_back(n);
    }
    Reply listed = ask(request(Selector::listSnapshots, vol()));
    auto got = names(listed);
    // Both sides are sorted because only completeness matters here; as text, the name ending in
    // -10 comes before the one ending in -2.
    std::sort(got.begin(), got.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(got, made);
}

TEST_F(BtrfsWarden, DetailedListingTakesSizesFromQuotaGroups) {
    // 3 << 20 is 3145728 bytes, or 3 MiB, the lower bound that the detailed listing must reach
    // below.
    mltest::writeFile(vol() / "big.bin", std::string(3 << 20, 'z'));
    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.plain")).error);
    auto plainList = request(Selector::listSnapshots, vol());
    // request() has no parameter for this flag, so it is set by hand.
    plainList.detailed = true;
    // Without quotas there are no sizes.
    Reply noQuota = ask(plainList);
    ASSERT_EQ(names(noQuota).size(), 1u);
    EXPECT_EQ(listOf(noQuota)->front().size(), 0);

    ASSERT_EQ(mltest::run({"btrfs", "quota", "enable", vol().string()}).status, 0);
    // The -w option waits for the rescan to finish; without it the listing could run before the
    // existing data had been counted.
    ASSERT_EQ(mltest::run({"btrfs", "quota", "rescan", "-w", vol().string()}).status, 0);
    Reply sized = ask(plainList);
    ASSERT_EQ(names(sized).size(), 1u);
    // big.bin is still shared with the live volume, yet it has to count in full, so the size
    // expected is all the data the snapshot refers to, not just what it alone holds. It is a lower
    // bound since file.txt is in the snapshot too.
    EXPECT_GE(listOf(sized)->front().size(), 3 << 20);
    // Sizes only when asked for.
    Reply undetailed = ask(request(Selector::listSnapshots, vol()));
    EXPECT_EQ(listOf(undetailed)->front().size(), 0);
}

TEST_F(BtrfsWarden, MountsReadOnlyOnAnEmptyFolderOfThePeer) {
    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.m")).error);
    // With the live file changed, reading the original text at the mount point proves that the
    // snapshot is mounted there and not the volume's current state.
    mltest::writeFile(vol() / "file.txt", "changed\n");
    mltest::TempDir at("mlsnapmount");
    // Registered before the request so that the mount is cleaned up if a later assertion fails.
    mounts.push_back(at.path());
    Reply r = ask(request(Selector::mountSnapshot, vol(), "com.tallowbrook.m", at.path().string()));
    ASSERT_FALSE(r.error) << r.error->localizedDescription;
    ASSERT_TRUE(std::holds_alternative<snapshots::ServiceURL>(r.object));
    EXPECT_EQ(std::get<snapshots::ServiceURL>(r.object).path(), at.path().string());
    EXPECT_EQ(mltest::readFile(at.path() / "file.txt"), "original\n");
    int fd = ::open((at.path() / "new").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);
    auto info = mltest::run({"findmnt", "-n", "-o", "OPTIONS", at.path().string()});
    EXPECT_NE(info.out.find("ro"), std::string::npos) << info.out;
    // What the snapshot holds runs and opens as its reader's, whatever its mode.
    std::string options = "," + mltest::mountOptions(at.path()) + ",";
    EXPECT_NE(options.find(",nosuid,"), std::string::npos) << options;
    EXPECT_NE(options.find(",nodev,"), std::string::npos) << options;
    // Unmounted before its folder goes, so that the folder goes too.
    EXPECT_EQ(::umount2(at.path().c_str(), 0), 0);
}

// The test runs as root, so root is the peer whose folder is required. Each case breaks one
// condition, and the service must answer with the matching error number without mounting anything.
TEST_F(BtrfsWarden, RefusesMountPointsThatAreNotAnEmptyFolderOfThePeer) {
    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.m")).error);
    mltest::TempDir base("mlsnapmount");
    fs::create_directory(base / "full");
    mltest::writeFile(base / "full" / "x", "x");
    fs::create_directory(base / "foreign");
    // An empty folder that belongs to another user: only the ownership is wrong.
    ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
    fs::create_directory(base / "target");
    fs::create_directory_symlink(base / "target", base / "link");
    mltest::writeFile(base / "plainfile", "");
    // The link leads to an empty folder of the peer and is refused all the same, with the error
    // for something that is not a folder, so links are not followed.
    struct Case {
        std::string folder;
        int err;
    } cases[] = {
        {"full", ENOTEMPTY}, {"foreign", EPERM}, {"link", ENOTDIR}, {"plainfile", ENOTDIR}, {"absent", ENOENT}};
    for (const auto& c : cases) {
        fs::path at = base / c.folder;
        Reply r = ask(request(Selector::mountSnapshot, vol(), "com.tallowbrook.m", at.string()));
        ASSERT_TRUE(r.error) << c.folder;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(r.object));
        EXPECT_EQ(r.error->domain, "MLSnapshotWarden");
        // The outer error is the same for every case; only the underlying one tells the cause.
        EXPECT_EQ(r.error->code, 256);
        EXPECT_EQ(r.error->localizedDescription,
                  "Unable to mount snapshot com.tallowbrook.m on directory " + at.string());
        // The trailing space keeps codes apart that begin alike: ENOENT is 2 and ENOTDIR is 20, so
        // without it a search for Code=2 would also match Code=20.
        EXPECT_NE(r.error->userInfo.at("NSUnderlyingError").find("Code=" + std::to_string(c.err) + " "),
                  std::string::npos)
            << c.folder << ": " << r.error->userInfo.at("NSUnderlyingError");
        // Looks at the link's target after each case, since following the link would have put the
        // mount there. findmnt fails when it finds no mount.
        auto mounted = mltest::run({"findmnt", "-n", (base / "target").string()});
        EXPECT_NE(mounted.status, 0) << c.folder;
    }
}

TEST_F(BtrfsWarden, RefusesNamesWhoeverSendsThem) {
    ASSERT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.keep")).error);
    fs::create_directory(vol() / "outside");
    // The prefix has 16 bytes, so this name has 256, one more than a file name may have.
    const std::string longName = "com.tallowbrook." + std::string(240, 'n');
    const std::string refused[] = {
        "com.apple.TimeMachine.x",      // another application's snapshots
        "com.tallowbrook./../outside",  // a path, not a name
        "com.tallowbrook.a/b",
        "com.tallowbrook..",
        "com.tallowbrook.x..y",
        "../com.tallowbrook.x",
        longName,
        "",
    };
    mltest::TempDir at("mlsnapmount");
    for (const auto& n : refused) {
        SCOPED_TRACE(n);
        // The folder passed last matters only to the mount; the other two selectors ignore it.
        for (auto s : {Selector::createSnapshot, Selector::deleteSnapshot, Selector::mountSnapshot}) {
            Reply r = ask(request(s, vol(), n, at.path().string()));
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->domain, "NSPOSIXErrorDomain");
            // Even the delete returns no name here, unlike the delete of a valid but absent
            // snapshot, which returns the name with its error.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(r.object));
        }
        // A rename carries two names, so the refused one is tried in each place with a valid name
        // in the other.
        Reply from = ask(request(Selector::renameSnapshot, vol(), n, "com.tallowbrook.fine"));
        EXPECT_TRUE(from.error);
        Reply to = ask(request(Selector::renameSnapshot, vol(), "com.tallowbrook.keep", n));
        EXPECT_TRUE(to.error);
    }
    // Nothing was made, moved or mounted.
    EXPECT_EQ(names(ask(request(Selector::listSnapshots, vol()))), std::vector<std::string>{"com.tallowbrook.keep"});
    EXPECT_TRUE(fs::is_empty(vol() / "outside"));
    EXPECT_TRUE(fs::is_empty(at.path()));
    // findmnt exits with 1 when nothing is mounted at the path.
    EXPECT_EQ(mltest::run({"findmnt", "-n", at.path().string()}).status, 1);
}

// The two rules have their own error codes: EPERM for a wrong prefix, EINVAL for a bad name behind
// the right one. The second name has the prefix, so only its slash can be the cause.
TEST_F(BtrfsWarden, NameRuleTexts) {
    Reply prefix = ask(request(Selector::createSnapshot, vol(), "other.name"));
    ASSERT_TRUE(prefix.error);
    EXPECT_EQ(prefix.error->code, EPERM);
    EXPECT_EQ(prefix.error->localizedDescription, "Snapshot name must start with “com.tallowbrook.” prefix");
    Reply slash = ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.a/b"));
    ASSERT_TRUE(slash.error);
    EXPECT_EQ(slash.error->code, EINVAL);
    EXPECT_EQ(slash.error->localizedDescription, "Invalid snapshot name com.tallowbrook.a/b");
    // The longest file name still passes.
    std::string longest = "com.tallowbrook." + std::string(255 - 16, 'k');
    EXPECT_FALSE(ask(request(Selector::createSnapshot, vol(), longest)).error);
}

TEST_F(BtrfsWarden, ReportsItsIdentity) {
    Reply r = ask(request(Selector::reportId, vol()));
    ASSERT_TRUE(std::holds_alternative<std::string>(r.object));
    EXPECT_EQ(std::get<std::string>(r.object), "id: 0:0");
}

// These values are built by hand because encodeRequest starts from a typed Request and could not
// express them. They fail at different points: an unknown selector, a number in place of the
// volume, and a URL that is not a file URL. Each goes over its own connection.
TEST_F(BtrfsWarden, MalformedRequestsGetNoReply) {
    plist::Value unknown;
    unknown.set("selector", "eraseEverything:");
    unknown.set("arguments", plist::Array{});
    EXPECT_FALSE(rawExchange(warden->socket(), unknown));
    plist::Value wrongTypes;
    wrongTypes.set("selector", "createSnapshot:name:withReply:");
    wrongTypes.set("arguments", plist::Array{plist::Value(int64_t(3)), plist::Value("com.tallowbrook.x")});
    EXPECT_FALSE(rawExchange(warden->socket(), wrongTypes));
    plist::Value notFileURL;
    notFileURL.set("selector", "createSnapshot:name:withReply:");
    notFileURL.set("arguments", plist::Array{plist::Value("http://example.com/"), plist::Value("com.tallowbrook.x")});
    EXPECT_FALSE(rawExchange(warden->socket(), notFileURL));
    // The service still serves afterwards.
    EXPECT_FALSE(ask(request(Selector::createSnapshot, vol(), "com.tallowbrook.after")).error);
}

// One running service is used throughout, so every change to the list must take effect without a
// restart.
TEST_F(BtrfsWarden, RefusedUnlessRootOrOnTheAllowList) {
    TestUser user;
    // Returns 0 when a reply came, 1 when none did, 3 when the child could not change user, and -1
    // when a signal ended it.
    auto askAs = [&](uid_t uid, gid_t gid) -> int {
        // The raw client runs as the test user; its exit status tells what came back.
        pid_t child = ::fork();
        if (child == 0) {
            // The user id has to change last: once root is given up, the process may no longer
            // clear its groups or set its group id.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            // The child calls rawExchange rather than ask, as a test failure recorded in the child
            // would never reach the parent. It must leave through _exit, or it would run the rest
            // of the test a second time.
            auto reply = rawExchange(warden->socket(), snapshots::encodeRequest(request(Selector::reportId, vol())));
            ::_exit(reply ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(askAs(user.uid(), user.gid()), 1);
    // The user's name is accepted among a comment line and another user's name; the next list
    // shows that a numeric user id works as well.
    warden->setAllowList("# unlocked users\nsomeoneelse\n" + user.name() + "\n");
    EXPECT_EQ(askAs(user.uid(), user.gid()), 0);
    warden->setAllowList(std::to_string(user.uid()) + "\n");
    EXPECT_EQ(askAs(user.uid(), user.gid()), 0);
    // A list that others could have written is not trusted.
    ::chmod(warden->allowList().c_str(), 0666);
    EXPECT_EQ(askAs(user.uid(), user.gid()), 1);
    ::chmod(warden->allowList().c_str(), 0644);
    // With the list empty again the user is refused as at the start, so the earlier admission is
    // not remembered.
    warden->setAllowList("");
    EXPECT_EQ(askAs(user.uid(), user.gid()), 1);
}

// Listing here is no error: the reply has neither an object nor an error, while a btrfs volume
// without snapshots answers with a POSIX error. Only requests that would change something are told
// that the volume lacks support.
TEST(WardenVolumes, Ext4HasNoSnapshotSupport) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume ext4("ext4", 32, "Plain");
    ext4.mount();
    Warden warden;
    auto url = snapshots::ServiceURL::fromPath(ext4.mountPoint().string()).absoluteString();
    auto listed = rawRequest(warden.socket(), request(Selector::listSnapshots, ext4.mountPoint()));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(listed->object));
    EXPECT_FALSE(listed->error);
    for (auto s : {Selector::createSnapshot, Selector::deleteSnapshot, Selector::renameSnapshot}) {
        auto r = rawRequest(warden.socket(), request(s, ext4.mountPoint(), "com.tallowbrook.x", "com.tallowbrook.y"));
        ASSERT_TRUE(r && r->error);
        EXPECT_EQ(r->error->domain, "NSCocoaErrorDomain");
        EXPECT_EQ(r->error->code, 3328);
        EXPECT_EQ(r->error->localizedDescription, "Volume " + url + " does not support snapshots");
    }
}

// The same absent path gives different errors: listing answers in a domain of its own, and
// creating says that the volume cannot be determined.
TEST(WardenVolumes, MissingVolume) {
    ML_REQUIRE_ROOT();
    Warden warden;
    mltest::TempDir dir("mlsnapmissing");
    fs::path missing = dir / "nothing" / "here";
    auto url = snapshots::ServiceURL::fromPath(missing.string()).absoluteString();
    auto listed = rawRequest(warden.socket(), request(Selector::listSnapshots, missing));
    ASSERT_TRUE(listed && listed->error);
    EXPECT_EQ(listed->error->domain, "SnapshotWarden.URLSnapshotError");
    EXPECT_EQ(listed->error->code, 0);
    auto created = rawRequest(warden.socket(), request(Selector::createSnapshot, missing, "com.tallowbrook.x"));
    ASSERT_TRUE(created && created->error);
    EXPECT_EQ(created->error->code, 3328);
    EXPECT_EQ(created->error->localizedDescription, "Unable to determine volume for " + url);
}

// The configured version 10.11.6 lies below 10.12, so the service must act as if the system had no
// snapshots. Listing then comes back empty without an error, as on ext4.
TEST(WardenVolumes, OlderSystemHasNoSnapshots) {
    ML_REQUIRE_ROOT();
    Warden warden(plist::Dict{{"SystemVersion", "10.11.6"}});
    mltest::TempDir dir("mlsnapold");
    auto listed = rawRequest(warden.socket(), request(Selector::listSnapshots, dir.path()));
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->error);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(listed->object));
    for (auto s :
         {Selector::createSnapshot, Selector::deleteSnapshot, Selector::renameSnapshot, Selector::mountSnapshot}) {
        // The last argument is the folder for the mount and the new name for the rename. As a name
        // it breaks the prefix rule, yet the version error is expected, so the version must be
        // checked before the names.
        auto r = rawRequest(warden.socket(), request(s, dir.path(), "com.tallowbrook.x", dir.path().string()));
        ASSERT_TRUE(r && r->error);
        EXPECT_EQ(r->error->localizedDescription, "Snapshot support is only available on macOS 10.12 and later");
        EXPECT_EQ(r->error->code, 5);
    }
}

}  // namespace
