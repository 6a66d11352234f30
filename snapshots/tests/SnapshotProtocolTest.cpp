// The Snapshot value, its keyed archive, the request and reply forms and the
// framing of messages on the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "snapshots/SnapshotArchive.h"
#include "snapshots/SnapshotErrors.h"
#include "snapshots/SnapshotWarden.h"
#include "snapshots/SnapshotWardenProtocol.h"

using namespace snapshots;
namespace plist = platform::plist;

namespace {

Snapshot::Date at(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

// The instant is January 2, 2024, 3:04:05 in UTC, which the date tests spell out. The space in the
// path makes the URL need escaping.
Snapshot sample(int64_t size = 0) {
    return Snapshot("com.tallowbrook.one", at(1704164645),
                    ServiceURL::fromPath("/mnt/Data Disk/.mlsnapshots/com.tallowbrook.one", true), size);
}

// For tests whose expected text depends on the time zone of the process. The zone is global state,
// so it is put back after each test.
class InUTC : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the setenv that follows may invalidate the pointer from
        // getenv.
        if (tz) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // An empty optional means that TZ was not set at all, which is restored by unsetting it rather
    // than by setting it to an empty text.
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST(FileURLTest, PathsBecomeFileURLsAndBack) {
    struct Case {
        std::string path;
        bool dir;
        std::string text;
    } cases[] = {
        {"/mnt/Data Disk", true, "file:///mnt/Data%20Disk/"},
        {"/mnt/a%b/c#d?e", false, "file:///mnt/a%25b/c%23d%3Fe"},
        {"/", true, "file:///"},
        {"/Volumes/Ünï", false, "file:///Volumes/%C3%9Cn%C3%AF"},
    };
    for (const auto& c : cases) {
        ServiceURL u = ServiceURL::fromPath(c.path, c.dir);
        EXPECT_EQ(u.absoluteString(), c.text);
        auto back = ServiceURL::fromString(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->path(), c.path == "/" ? "/" : c.path);
        EXPECT_EQ(back->isDirectory(), c.dir);
    }
    EXPECT_FALSE(ServiceURL::fromString("http://host/x"));
    EXPECT_FALSE(ServiceURL::fromString("file://relative"));
    EXPECT_FALSE(ServiceURL::fromString("file:///a%00b"));
    EXPECT_FALSE(ServiceURL::fromString("file:///a%2"));
}

// Without the flag, fromPath has to find out for itself whether the path is a folder. The second
// path also has its ".." resolved, and gets no slash because nothing exists there.
TEST(FileURLTest, ExistingFoldersGetTheirSlash) {
    EXPECT_EQ(ServiceURL::fromPath("/tmp/").absoluteString(), "file:///tmp/");
    EXPECT_EQ(ServiceURL::fromPath("/tmp/../tmp/x-no-such-thing").absoluteString(), "file:///tmp/x-no-such-thing");
}

// Units step by 1000, not 1024. 999999 rounds up to 1000 KB and so moves on to "1 MB", 1234567890
// keeps two decimals, and 1500000 drops the trailing zero.
TEST(FileSizeText, DecimalUnitsAsTheFileStyleShowsThem) {
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {{0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"}, {1000, "1 KB"},
                 {16384, "16 KB"},        {1500000, "1.5 MB"},    {1000000, "1 MB"},  {999999, "1 MB"},
                 {1234567890, "1.23 GB"}, {5000000000000, "5 TB"}};
    for (const auto& c : cases) EXPECT_EQ(fileSizeString(c.bytes), c.text) << c.bytes;
}

TEST_F(InUTC, DescriptionsOfASnapshot) {
    Snapshot s = sample();
    EXPECT_EQ(s.description(), "com.tallowbrook.one");
    // The character before "AM" is U+202F, a narrow no-break space, not a plain one. "Zero KB
    // bytes" is the expected form: the size text already has a unit and the word "bytes" follows
    // it.
    EXPECT_EQ(s.debugDescription(),
              "snapshot: com.tallowbrook.one, created: January 2, 2024 at 3:04:05\u202fAM Greenwich Mean Time, size: "
              "Zero KB bytes, "
              "path: file:///mnt/Data%20Disk/.mlsnapshots/com.tallowbrook.one/");
    EXPECT_NE(sample(2500000).debugDescription().find(", size: 2.5 MB bytes, "), std::string::npos);
}

TEST_F(InUTC, DateTextUsesTheCurrentOffset) {
    ::setenv("TZ", "XYZ-02:30", 1);
    ::tzset();
    // POSIX zone strings count westwards, so "XYZ-02:30" lies 2:30 ahead of UTC: 3:04:05 becomes
    // 5:34:05. The fixture puts the zone back afterwards.
    EXPECT_EQ(snapshotDateText(at(1704164645)), "January 2, 2024 at 5:34:05\u202fAM GMT+02:30");
}

TEST(SnapshotArchiveTest, RoundTripsEveryReplyObject) {
    // All four classes are admitted, so a failure here points at the archive form and not at the
    // class check.
    const ClassSet all{"NSArray", "Snapshot", "NSURL", "NSString"};
    // The empty list at the end matters: it has to come back as an empty list, not as the
    // "nothing" alternative.
    std::vector<ReplyObject> objects{std::vector<Snapshot>{sample(5), sample(0)}, sample(77),
                                     std::string("com.tallowbrook.one"), ServiceURL::fromPath("/mnt/point", true),
                                     std::vector<Snapshot>{}};
    for (const auto& o : objects) {
        // Through the binary form, as on the wire.
        auto bytes = plist::toBinary(archiveObject(o));
        auto parsed = plist::parse(std::string_view(bytes));
        ASSERT_TRUE(parsed);
        auto back = unarchiveObject(*parsed, all);
        ASSERT_TRUE(back) << back.error().localizedDescription;
        EXPECT_EQ(*back, o);
    }
}

// In a keyed archive the objects lie in the "$objects" table and refer to each other by index. The
// test follows "$top" to the root and from there to its class, and checks that name, date and path
// are references while size is stored in place.
TEST(SnapshotArchiveTest, KeepsTheKeysAndTheClassName) {
    plist::Value a = archiveObject(sample(9));
    const plist::Value& objects = a["$objects"];
    const plist::Value& root = objects[size_t(a["$top"]["root"].asUID().value)];
    for (const char* key : {"name", "date", "path"}) EXPECT_TRUE(root[key].isUID()) << key;
    EXPECT_EQ(root["size"].asInt(), 9);
    EXPECT_FALSE(root.contains("created"));
    EXPECT_EQ(objects[size_t(root["$class"].asUID().value)]["$classname"].asString(), "Snapshot");
    EXPECT_EQ(a["$archiver"].asString(), "NSKeyedArchiver");
}

TEST(SnapshotArchiveTest, MissingOrWrongFieldsDecodeToNoObject) {
    const ClassSet admitted{"Snapshot", "NSURL"};
    // Returns a reference into the archive that was passed in, so erase and set on the result
    // change that archive.
    auto rootOf = [](plist::Value& a) -> plist::Value& {
        return a.find("$objects")->asArray()[a["$top"]["root"].asUID().value];
    };
    // Losing a required field is not an error: unarchiving succeeds and yields the empty
    // alternative.
    for (const char* key : {"name", "date", "path"}) {
        plist::Value a = archiveObject(sample());
        rootOf(a).erase(key);
        auto back = unarchiveObject(a, admitted);
        ASSERT_TRUE(back) << key;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*back)) << key;
    }
    {
        // Another class under "path": the name's text instead of a URL.
        plist::Value a = archiveObject(sample());
        // The copied value is a valid reference to a string, so only the class of its target is
        // wrong for "path".
        plist::Value nameRef = rootOf(a)["name"];
        rootOf(a).set("path", nameRef);
        auto back = unarchiveObject(a, admitted);
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*back));
    }
    {
        // Size is the one field that may be absent. The sample starts from 123, so the 0 read back
        // must come from the default.
        plist::Value a = archiveObject(sample(123));
        rootOf(a).erase("size");
        auto back = unarchiveObject(a, admitted);
        ASSERT_TRUE(back && std::holds_alternative<Snapshot>(*back));
        EXPECT_EQ(std::get<Snapshot>(*back).size(), 0);
    }
}

// A class outside the set is an error, unlike the missing fields above, which give a success
// without an object.
TEST(SnapshotArchiveTest, OnlyAdmittedClassesDecode) {
    EXPECT_FALSE(unarchiveObject(archiveObject(sample()), {"NSURL"}));
    EXPECT_FALSE(unarchiveObject(archiveObject(std::string("x")), replyClasses(Selector::mountSnapshot)));
    EXPECT_TRUE(unarchiveObject(archiveObject(std::string("x")), replyClasses(Selector::deleteSnapshot)));
    // The elements would be admitted for a create, but the enclosing "NSArray" is not, and that
    // alone refuses the list.
    EXPECT_FALSE(
        unarchiveObject(archiveObject(std::vector<Snapshot>{sample()}), replyClasses(Selector::createSnapshot)));
    EXPECT_FALSE(unarchiveObject(plist::Value("junk"), {"Snapshot"}));
}

// Mount is used because it fills all three argument positions, with URLs around a plain text.
TEST(ProtocolTest, RequestsRoundTrip) {
    Request r;
    r.selector = Selector::mountSnapshot;
    r.volume = ServiceURL::fromPath("/mnt/v", true);
    r.name = "com.tallowbrook.a";
    r.mountPoint = ServiceURL::fromPath("/mnt/at", true);
    auto back = decodeRequest(plist::parse(std::string_view(plist::toBinary(encodeRequest(r)))).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->selector, Selector::mountSnapshot);
    EXPECT_EQ(back->volume, r.volume);
    EXPECT_EQ(back->name, r.name);
    EXPECT_EQ(back->mountPoint, r.mountPoint);
    EXPECT_EQ(encodeRequest(r)["selector"].asString(), "mountSnapshot:name:mountPoint:withReply:");

    plist::Value tooFew = encodeRequest(r);
    // Leaves two arguments where mount needs three, so the count check refuses the request.
    tooFew.find("arguments")->asArray().pop_back();
    EXPECT_FALSE(decodeRequest(tooFew));
}

TEST(ProtocolTest, RepliesCarryObjectAndErrorOrNeither) {
    // Object and error are set together to show that neither displaces the other on the way.
    Reply both{std::string("com.tallowbrook.x"), posixError(ENOENT, {{"NSFilePath", "com.tallowbrook.x"}})};
    auto back = decodeReply(encodeReply(both), replyClasses(Selector::deleteSnapshot));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<std::string>(back->object), "com.tallowbrook.x");
    ASSERT_TRUE(back->error);
    EXPECT_EQ(back->error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(back->error->code, ENOENT);
    EXPECT_EQ(back->error->userInfo.at("NSFilePath"), "com.tallowbrook.x");
    EXPECT_EQ(back->error->localizedDescription, both.error->localizedDescription);

    // An empty reply has to decode as a success with both parts absent, not as a connection error.
    auto neither = decodeReply(encodeReply(Reply{}), replyClasses(Selector::createSnapshot));
    ASSERT_TRUE(neither);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(neither->object));
    EXPECT_FALSE(neither->error);
}

TEST(ProtocolTest, ErrorTexts) {
    ServiceURL v = ServiceURL::fromPath("/mnt/v", true);
    EXPECT_EQ(snapshotCreateError(v, "com.tallowbrook.n", EEXIST).localizedDescription,
              "Failed to create snapshot com.tallowbrook.n on volume file:///mnt/v/: File exists");
    EXPECT_EQ(snapshotRenameError(v, "a", "b", ENOENT).localizedDescription,
              "Failed to rename snapshot a to b on volume file:///mnt/v/: No such file or directory");
    EXPECT_EQ(snapshotMountError(v, "a", "/d", EPERM).localizedDescription,
              "Failed to mount a on directory /d on volume file:///mnt/v/: Operation not permitted");
    // These codes tell which operation failed, not why: the same EIO gives 0 for a list and 2 for
    // a delete.
    EXPECT_EQ(snapshotListError(v, EIO).code, 0);
    EXPECT_EQ(snapshotDeleteError(v, "a", EIO).code, 2);
    EXPECT_EQ(snapshotNotSupportedError().code, 5);
    // This error has a domain of its own, and its text leaves out the reason given as EBUSY.
    MLError m = mountFailedError("com.tallowbrook.a", "/mnt/at", EBUSY);
    EXPECT_EQ(m.domain, "MLSnapshotWarden");
    EXPECT_EQ(m.code, 256);
    EXPECT_EQ(m.localizedDescription, "Unable to mount snapshot com.tallowbrook.a on directory /mnt/at");
}

// The function gives a value when it refuses a name, so EXPECT_FALSE means accepted. The prefix
// has 16 characters: with 239 more the name has 255 and passes, with 240 it has 256 and is
// refused.
TEST(ProtocolTest, NameRules) {
    EXPECT_FALSE(refusedSnapshotName("com.tallowbrook.fine-name_1"));
    EXPECT_FALSE(refusedSnapshotName("com.tallowbrook." + std::string(239, 'a')));
    // The prefix is case-sensitive and needs its final dot. The explicit length 19 keeps the NUL
    // byte inside its string; without it the text would end at "a" and be a valid name.
    for (std::string bad :
         {"com.tallowbrook." + std::string(240, 'a'), std::string("Com.tallowbrook.x"), std::string("com.tallowbrook"),
          std::string("com.tallowbrook./x"), std::string("com.tallowbrook.."), std::string("com.tallowbrook.a..b"),
          std::string("com.tallowbrook.a\0b", 19), std::string(".")})
        EXPECT_TRUE(refusedSnapshotName(bad)) << bad;
}

TEST(FramingTest, FramesCrossAStreamSocket) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // 3 MiB is meant to take many sends and receives, so the loops that handle partial transfers
    // run.
    std::string big(3 << 20, 'q');
    // Writing needs its own thread: a large frame can fill the socket buffer, and the writer would
    // then block until the other end reads.
    std::thread writer([&] {
        EXPECT_TRUE(writeFrame(sv[0], "hello"));
        EXPECT_TRUE(writeFrame(sv[0], ""));
        EXPECT_TRUE(writeFrame(sv[0], big));
    });
    std::string got;
    EXPECT_EQ(readFrame(sv[1], got, 5000), FrameStatus::ok);
    EXPECT_EQ(got, "hello");
    // An empty payload is still a whole frame and has to clear what the last read left in `got`.
    EXPECT_EQ(readFrame(sv[1], got, 5000), FrameStatus::ok);
    EXPECT_EQ(got, "");
    EXPECT_EQ(readFrame(sv[1], got, 5000), FrameStatus::ok);
    EXPECT_EQ(got, big);
    // After the join every written frame has been consumed, so the next read really finds nothing.
    writer.join();
    // No frame within the time: a time-out, not a hang.
    EXPECT_EQ(readFrame(sv[1], got, 50), FrameStatus::timedOut);
    // A length beyond the limit is refused before anything is allocated.
    ASSERT_TRUE(writeFrame(sv[0], std::string(2000, 'x')));
    // The header announces 2000 bytes against a limit of 1000. The payload is left unread, so this
    // pair of sockets is closed and not used again.
    EXPECT_EQ(readFrame(sv[1], got, 1000, 1000), FrameStatus::tooLarge);
    ::close(sv[1]);
    ::close(sv[0]);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[0]);
    // The peer closed before sending a single byte, which is an orderly end and not a failure.
    EXPECT_EQ(readFrame(sv[1], got, 1000), FrameStatus::closed);
    ::close(sv[1]);

    // A frame cut short is a failure.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The header promises 10 bytes but only 2 follow, so the end of the stream falls inside the
    // payload.
    const unsigned char partial[] = {0, 0, 0, 10, 'a', 'b'};
    ASSERT_EQ(::write(sv[0], partial, sizeof partial), ssize_t(sizeof partial));
    ::close(sv[0]);
    EXPECT_EQ(readFrame(sv[1], got, 1000), FrameStatus::failed);
    ::close(sv[1]);
}

}  // namespace
