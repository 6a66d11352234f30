/*
 * Checks the preferences store against real files: what a domain's plist holds, in which order the
 * layers answer a lookup, and how instances notice each other's writes. The fixture points
 * XDG_CONFIG_HOME at a temporary folder and clears the argument domain, which is static and shared
 * by the whole process. Most checks write through one UserDefaults and read through another, or
 * read the plist itself, so that a value held in memory cannot hide a failed write. Forked
 * children play the part of other processes. The owner and mode checks need root, and the standard
 * instance is reset around its own test.
 */
#include "platform/UserDefaults.h"

#include "platform/tests/EnvGuard.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Every test gets its own Preferences folder and an empty argument domain.
class UserDefaultsTest : public ::testing::Test {
protected:
    // The order of the members matters: env_ is built from dir_.path(), so dir_ has to be declared
    // first. On the way out env_ goes before the folder it names.
    UserDefaultsTest() : dir_("defaults"), env_{{"XDG_CONFIG_HOME", dir_.path().string()}} {
        UserDefaults::setArguments({});
    }
    // Arguments set by one test would otherwise outrank the stored values of the next.
    ~UserDefaultsTest() override { UserDefaults::setArguments({}); }
    fs::path prefs() const { return dir_ / "Mirrorlark"; }

    mltest::TempDir dir_;
    mltest::EnvGuard env_;
};

// Waits for a forked child and gives its exit status.
int waitChild(pid_t pid) {
    int status = 0;
    // A wait that fails gives -1, which no exit status can equal, so a comparison with 0 fails.
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives 128 plus its number, as shells report it: signal 9 becomes
    // 137 and cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_F(UserDefaultsTest, WritesOnePlistPerDomain) {
    UserDefaults d("com.example.one");
    EXPECT_EQ(d.filePath(), prefs() / "com.example.one.plist");
    // Making an instance must not create the file; the first write does.
    EXPECT_FALSE(UserDefaults::domainExists("com.example.one"));
    ASSERT_TRUE(d.setString("text ✓", "S"));
    ASSERT_TRUE(d.setInteger(-5, "I"));
    ASSERT_TRUE(d.setDouble(2.5, "D"));
    ASSERT_TRUE(d.setBool(true, "B"));
    ASSERT_TRUE(d.setObject(plist::Dict{{"k", plist::Data{1, 2}}}, "Map"));
    ASSERT_TRUE(d.setObject(plist::Array{"a", "b"}, "List"));
    EXPECT_TRUE(UserDefaults::domainExists("com.example.one"));

    // The file holds exactly what was written, readable by any plist reader, private to the user.
    auto file = plist::readFile(d.filePath());
    ASSERT_TRUE(file);
    // The keys are expected in the order they were set, not sorted, so the order survives writing
    // and reading.
    EXPECT_EQ(file->asDict().keys(), (std::vector<std::string>{"S", "I", "D", "B", "Map", "List"}));
    EXPECT_EQ((*file)["S"].asString(), "text ✓");
    struct stat st {};
    ASSERT_EQ(stat(d.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second instance (another process in real use) sees the values.
    UserDefaults other("com.example.one");
    EXPECT_EQ(other.stringForKey("S"), "text ✓");
    EXPECT_EQ(other.integerForKey("I"), -5);
    EXPECT_DOUBLE_EQ(other.doubleForKey("D"), 2.5);
    EXPECT_TRUE(other.boolForKey("B"));
    EXPECT_EQ(other.dictionaryForKey("Map")["k"].asData(), (plist::Data{1, 2}));
    EXPECT_EQ(other.stringArrayForKey("List"), (std::vector<std::string>{"a", "b"}));
    // A text is not turned into data: asking for the wrong type gives nothing.
    EXPECT_TRUE(other.dataForKey("S") == std::nullopt);

    // The removal goes through the other instance, so d has to notice a change it did not make.
    // Six keys were written, which leaves five.
    ASSERT_TRUE(other.removeObjectForKey("S"));
    EXPECT_TRUE(d.objectForKey("S").isNone());
    EXPECT_EQ(d.persistentDomain().size(), 5u);
    ASSERT_TRUE(d.removePersistentDomain());
    EXPECT_FALSE(UserDefaults::domainExists("com.example.one"));
    EXPECT_TRUE(other.objectForKey("I").isNone());
}

// One key per layer shows who wins: arguments come before the domain, the domain before suites,
// and suites before registered values.
TEST_F(UserDefaultsTest, SearchOrderArgumentsDomainSuitesRegistration) {
    UserDefaults suite("com.example.suite");
    ASSERT_TRUE(suite.setString("suite", "Shared"));
    ASSERT_TRUE(suite.setString("suite", "Mine"));
    UserDefaults d("com.example.app");
    ASSERT_TRUE(d.setString("domain", "Mine"));
    // Shared, Mine and Arg also get a registered value, so a lookup that stops at the wrong layer
    // shows up as "registered".
    d.registerDefaults({{"Registered", 7}, {"Shared", "registered"}, {"Mine", "registered"}, {"Arg", "registered"}});
    EXPECT_EQ(d.stringForKey("Shared"), "registered");
    d.addSuiteNamed("com.example.suite");
    EXPECT_EQ(d.stringForKey("Shared"), "suite");
    EXPECT_EQ(d.stringForKey("Mine"), "domain");
    EXPECT_EQ(d.integerForKey("Registered"), 7);
    // The first entry is the program's name. "-Arg" takes the text after it, "plain" has no dash
    // and belongs to no key, "-Mine" takes "YES", and "-Dangling" comes last with no value left,
    // so it sets nothing.
    const char* argv[] = {"prog", "-Arg", "from arguments", "plain", "-Mine", "YES", "-Dangling"};
    UserDefaults::setArguments(7, argv);
    EXPECT_EQ(d.stringForKey("Arg"), "from arguments");
    // The domain holds the text "domain" for this key, so a true answer can come only from the
    // "YES" argument.
    EXPECT_TRUE(d.boolForKey("Mine"));
    EXPECT_TRUE(d.objectForKey("Dangling").isNone());
    EXPECT_TRUE(d.objectForKey("plain").isNone());

    // The merged dictionary has to follow the same order as single lookups.
    plist::Dict all = d.dictionaryRepresentation();
    EXPECT_EQ(all["Arg"].asString(), "from arguments");
    EXPECT_EQ(all["Shared"].asString(), "suite");
    EXPECT_EQ(all["Registered"].asInt(), 7);
    // Registered values are never written.
    EXPECT_FALSE(d.persistentDomain().contains("Registered"));
    // Taking the suite away uncovers the registered value again, so the suite's value was not
    // copied into the domain.
    d.removeSuiteNamed("com.example.suite");
    EXPECT_EQ(d.stringForKey("Shared"), "registered");
}

TEST_F(UserDefaultsTest, TypedLookupsReadTexts) {
    UserDefaults d("com.example.typed");
    d.registerDefaults({{"Yes", "YES"},
                        {"True", "true"},
                        {"No", "NO"},
                        {"Num", "42"},
                        {"Real", "2.5"},
                        {"Junk", "abc"},
                        {"Int", 12},
                        {"Flag", true},
                        {"List", plist::Array{"a", 1}}});
    // One row gives the three readings expected of one key: as integer, as truth value and as
    // text.
    struct Case {
        const char* key;
        int64_t integer;
        bool boolean;
        std::string text;
    };
    // The rows hold the conversion rules: "2.5" as an integer is cut to 2, "abc" is 0 and false, a
    // stored true reads as the text "1", and a missing key gives 0, false and an empty text.
    for (const auto& c : {Case{"Yes", 1, true, "YES"}, Case{"True", 1, true, "true"}, Case{"No", 0, false, "NO"},
                          Case{"Num", 42, true, "42"}, Case{"Real", 2, true, "2.5"}, Case{"Junk", 0, false, "abc"},
                          Case{"Int", 12, true, "12"}, Case{"Flag", 1, true, "1"}, Case{"Missing", 0, false, ""}}) {
        EXPECT_EQ(d.integerForKey(c.key), c.integer) << c.key;
        EXPECT_EQ(d.boolForKey(c.key), c.boolean) << c.key;
        EXPECT_EQ(d.stringForKey(c.key), c.text) << c.key;
    }
    EXPECT_DOUBLE_EQ(d.doubleForKey("Real"), 2.5);
    EXPECT_TRUE(d.stringArrayForKey("List").empty());  // not all texts
    // The same list is whole when read as an array; the text variant gives nothing rather than the
    // one element that fits.
    EXPECT_EQ(d.arrayForKey("List").size(), 2u);
}

TEST_F(UserDefaultsTest, ReadsReloadWhenTheFileChanges) {
    UserDefaults d("com.example.reload");
    ASSERT_TRUE(d.setInteger(1, "N"));
    EXPECT_EQ(d.integerForKey("N"), 1);

    // Another process replaces the file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit so that it runs neither the fixture's destructors nor the rest
    // of the test program; a normal return would remove the folder the parent still uses.
    if (pid == 0) {
        UserDefaults child("com.example.reload");
        _exit(child.setInteger(2, "N") ? 0 : 1);
    }
    ASSERT_EQ(waitChild(pid), 0);
    EXPECT_EQ(d.integerForKey("N"), 2);

    // An editor rewrites it in place (same inode, other size).
    {
        // The braces end the stream's life here, which flushes the new text before the parent
        // reads again.
        std::ofstream out(d.filePath(), std::ios::trunc);
        out << plist::toXML(plist::Dict{{"N", 300}, {"Extra", "x"}});
    }
    EXPECT_EQ(d.integerForKey("N"), 300);
    EXPECT_EQ(d.stringForKey("Extra"), "x");

    // The file disappears.
    fs::remove(d.filePath());
    // With the file gone the key is gone too; the last value read, 300, must not linger.
    EXPECT_TRUE(d.objectForKey("N").isNone());
}

// Each write has to read the domain, add one key and replace the file as one step. If two writers
// started from the same state, one key would be lost and the final count would fall below 4 * 25 =
// 100.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothingAndReadersNeverSeeAHalfFile) {
    const int writers = 4, perWriter = 25;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            UserDefaults d("com.example.race");
            // With 2000 characters a value, the file grows past 200,000 characters, which gives a
            // reader a fair chance to catch an unfinished write.
            for (int i = 0; i < perWriter; ++i)
                if (!d.setObject(plist::Value(std::string(2000, char('a' + w))),
                                 "w" + std::to_string(w) + "-" + std::to_string(i)))
                    _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    // Meanwhile every read of the file finds a whole property list.
    fs::path file = UserDefaults::fileForDomain("com.example.race");
    int reads = 0, bad = 0;
    for (int i = 0; i < 400; ++i) {
        // Until the first child has written there is no file, and such rounds do not count as
        // reads.
        if (!fs::exists(file)) continue;
        ++reads;
        auto v = plist::readFile(file);
        // The file may be absent between the look and the read, so ENOENT is allowed; a parse
        // failure is not, as it would mean a partial file.
        if (!v && v.error().code != ENOENT) ++bad;
    }
    for (pid_t pid : pids) EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    UserDefaults d("com.example.race");
    EXPECT_EQ(d.persistentDomain().size(), size_t(writers * perWriter));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(prefs()), {}), 1);
}

// Setting one key needs the old contents to add to. When they cannot be parsed the write is
// refused, since going on from an empty domain would wipe what the user had.
TEST_F(UserDefaultsTest, AnUnreadableDomainIsNotOverwritten) {
    fs::create_directories(prefs());
    mltest::writeFile(prefs() / "com.example.broken.plist", "not a plist");
    UserDefaults d("com.example.broken");
    EXPECT_FALSE(d.synchronize());
    auto r = d.setBool(true, "Key");
    EXPECT_FALSE(r);
    EXPECT_EQ(mltest::readFile(prefs() / "com.example.broken.plist"), "not a plist");
    // Replacing the whole domain on purpose works.
    ASSERT_TRUE(d.setPersistentDomain(plist::Dict{{"Key", true}}));
    EXPECT_TRUE(d.synchronize());
    EXPECT_TRUE(d.boolForKey("Key"));
}

// A user's existing preferences keep their owner and mode when root writes
// them: the replacement file takes both over.
TEST_F(UserDefaultsTest, AWriteKeepsTheFilesOwnerAndMode) {
    // Giving files to another user needs root.
    ML_REQUIRE_ROOT();
    fs::create_directories(prefs());
    UserDefaults d("com.example.owned");
    ASSERT_TRUE(d.setBool(true, "First"));
    // The user's own file in the user's own folder.
    for (const fs::path& p : {d.filePath(), prefs()}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(d.filePath().c_str(), 0644), 0);
    ASSERT_TRUE(d.setBool(true, "Second"));
    struct stat st {};
    ASSERT_EQ(::lstat(d.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The mask takes in the set-id and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(d.boolForKey("First"));
    EXPECT_TRUE(d.boolForKey("Second"));

    // The set-id and sticky bits are not carried over.
    ASSERT_EQ(::chmod(d.filePath().c_str(), 04640), 0);
    // Mode 04640 loses its leading 4 in the replacement and comes out as 0640.
    ASSERT_TRUE(d.setBool(true, "Third"));
    ASSERT_EQ(::lstat(d.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nothing is taken over from a file someone else put into a folder not theirs.
    mltest::TempDir shared("defaults-shared");
    mltest::writeFile(shared / "placed.plist", "");
    ASSERT_EQ(::chown((shared / "placed.plist").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((shared / "placed.plist").c_str(), 0666), 0);
    // The file belongs to user 65534 but its folder does not, so the owner and the 0666 are
    // dropped: the result has the writer as owner and the 0600 asked for here.
    ASSERT_TRUE(plist::writeFile(shared / "placed.plist", plist::Dict{}, plist::Format::XML, 0600));
    ASSERT_EQ(::lstat((shared / "placed.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A new file is private to whoever writes it.
    UserDefaults fresh("com.example.fresh");
    ASSERT_TRUE(fresh.setBool(true, "Key"));
    ASSERT_EQ(::lstat(fresh.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A name becomes part of a path, so an empty one, a dot name or one with a slash could lead out of
// the folder. The constructor throws for these, while domainExists simply answers false.
TEST_F(UserDefaultsTest, DomainNamesArePlainFileNames) {
    for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_THROW(UserDefaults{bad}, std::invalid_argument) << bad;
        EXPECT_FALSE(UserDefaults::domainExists(bad));
    }
    UserDefaults d("com.example.x");
    EXPECT_THROW(d.addSuiteNamed("../x"), std::invalid_argument);
}

TEST_F(UserDefaultsTest, StandardDomainOfAProgramOutsideTheBundle) {
    // A test program has no bundle identifier, so its domain is its name.
    EXPECT_EQ(UserDefaults::standardDomainName(), "mlplatform_tests");
    // The reset drops an instance made earlier under another folder, so that the next call builds
    // one inside this test's folder.
    UserDefaults::resetStandardForTesting();
    UserDefaults& s = UserDefaults::standard();
    EXPECT_EQ(&s, &UserDefaults::standard());
    EXPECT_EQ(s.filePath(), prefs() / "mlplatform_tests.plist");
    // Reset again so that no later test gets an instance tied to the folder about to be removed.
    // The reference s is not used after this.
    UserDefaults::resetStandardForTesting();
}
