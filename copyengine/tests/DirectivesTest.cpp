// Copy scripts as the engine reads them, and what their directives do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "copyengine/item/Directives.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;

namespace {

// Writes small copy scripts as property lists and checks both the directive map the loader makes
// of them and what whole MLCopy runs do with them. script() wraps include names and directive()
// entries into one document, pasted in without XML escaping, so names may not hold & or <. The
// first test calls DirectiveLoader in its own process on plain temporary folders. The others need
// root, mount loop volumes and start MLCopy with -d, through runCopyWithin where a faulty engine
// might read or load for ever.
std::string script(const std::string& includes, const std::string& directives) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Description</key><string>test</string><key>Include Directives</key><array>" +
           includes + "</array><key>Directives</key><array>" + directives + "</array></dict></plist>\n";
}

// The word goes in unchecked, so a test can also write one that the loader refuses, such as
// Exclude. Several results joined with + make the entries of one array.
std::string directive(const std::string& word, const std::string& item) {
    return "<dict><key>Directive</key><string>" + word + "</string><key>Item</key><string>" + item + "</string></dict>";
}

// A mounted source and target volume for a run of MLCopy.
struct CopyVolumes {
    // The order of the two members matters: the tests unpack the struct as auto& [src, dst], so
    // swapping them would exchange source and target without a compile error.
    mltest::LoopVolume src{"ext4", 16, "S"}, dst{"ext4", 16, "D"};
    CopyVolumes() {
        src.mount();
        dst.mount();
    }
};

}  // namespace

TEST(CopyScripts, GlobsIncludesSupersedesAndBuiltIns) {
    mltest::TempDir src("mlsrc"), tgt("mltgt"), scripts("mlscripts");
    mltest::TreeBuilder b(src.path());
    b.dir("Users");
    b.dir("Users/ann");
    b.dir("Users/ann/Library");
    b.dir("Users/ann/Library/Caches");
    b.dir("Users/bob");
    b.dir("Users/bob/Library");
    b.dir("Users/bob/Library/Caches");
    b.dir(".fseventsd");
    // The glob matches the Caches folders of both ann and bob. main.dset then names ann's alone,
    // so the two must end differently: bob's stays IGNORE, ann's goes from IGNORE to COPY.
    mltest::writeFile(scripts / "base.dset", script("", directive("exclude", "Users/*/Library/Caches")));
    mltest::writeFile(scripts / "main.dset",
                      script("<string>base.dset</string>",
                             directive("clone", "Users/ann/Library/Caches") + directive("Exclude", "Users") +
                                 directive("exclude", "Missing/Item") + directive("exclude", ".fseventsd")));
    // The loader prints on standard output; keep it out of the test's own.
    fflush(stdout);
    mlcopy::DirectiveLoader loader(src.path().string(), "");
    std::string path = (scripts / "main.dset").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto m = loader.loadDirectives(&path);
    // The built-in items go in after the script's. That is how .fseventsd, which main.dset
    // excludes, can still end as IMMUTABLE.
    mlcopy::insertSpecialPreserveItems(m, src.path().string(), tgt.path().string());
    mlcopy::insertSpecialIgnoreItems(m, src.path().string());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string s = src.path().string();
    EXPECT_EQ(m[s + "/Users/bob/Library/Caches"], mlcopy::IGNORE);
    EXPECT_EQ(m[s + "/Users/ann/Library/Caches"], mlcopy::COPY);
    // Absent keys are checked with count(), because operator[] would add the key it looks for and
    // hide that it was missing.
    EXPECT_EQ(m.count(s + "/Users"), 0u);  // the word is spelled with a capital: invalid
    EXPECT_EQ(m.count(s + "/Missing/Item"), 0u);
    EXPECT_EQ(m[s + "/.fseventsd"], mlcopy::IMMUTABLE);  // built-in preserved item wins
    // Neither this path nor the next built-in one exists in the temporary folders, yet both are in
    // the map: built-in items are not dropped for being absent, as the script's Missing/Item is.
    EXPECT_EQ(m[tgt.path().string() + "/lost+found"], mlcopy::IMMUTABLE);
    EXPECT_EQ(m[s + "/Library/Intego/virusbarrier.bundle/Contents/Resources/ \x01"], mlcopy::IGNORE);
    EXPECT_NE(out.find("Loading 1 commands from copy script " + (scripts / "base.dset").string() + "\n"),
              std::string::npos);
    // The count is of the entries as written: 4 includes the misspelt Exclude and the missing
    // item, though neither reaches the map.
    EXPECT_NE(out.find("Loading 4 commands from copy script " + path + "\n"), std::string::npos);
    // Shows the loading order: the entries of an include are in place before those of the script
    // that names it, so the including script has the last word.
    EXPECT_NE(out.find("Copy script command COPY supersedes command IGNORE for " + s + "/Users/ann/Library/Caches\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("MLCopy: Unsupported/invalid copy script command Exclude: "), std::string::npos) << err;
}

TEST(CopyScripts, MissingScriptAndIncludeEndTheProgram) {
    ML_REQUIRE_ROOT();
    CopyVolumes v;
    auto& [src, dst] = v;
    mltest::TempDir scripts("mlscripts");
    PlatformConfig cfg;
    auto r =
        runCopy({"-d", (scripts / "none.dset").string(), src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a second message after the first would fail the
    // test as well.
    EXPECT_EQ(r.err, "MLCopy: Copy script: " + (scripts / "none.dset").string() + " does not exist\n\n");
    mltest::writeFile(scripts / "bad.dset", "not a property list");
    r = runCopy({"-d", (scripts / "bad.dset").string(), src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "MLCopy: Could not parse copy script " + (scripts / "bad.dset").string() + "\n\n");
    mltest::writeFile(scripts / "inc.dset", script("<string>nowhere.dset</string>", ""));
    r = runCopy({"-d", (scripts / "inc.dset").string(), src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MLCopy: Unable to locate included copy script: nowhere.dset in "), std::string::npos)
        << r.err;
    // A script that includes itself ends instead of looping for ever.
    mltest::writeFile(scripts / "self.dset", script("<string>self.dset</string>", ""));
    // A cycle is an error, whereas naming the same script twice without a cycle is allowed, as
    // EachScriptIsLoadedOncePerRun shows.
    r = runCopy({"-d", (scripts / "self.dset").string(), src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
}

namespace {
// MLCopy's result, or none when it still runs after `limit` (it is then stopped).
std::optional<mltest::CommandResult> runCopyWithin(const std::vector<std::string>& args, const PlatformConfig& cfg,
                                                   std::chrono::seconds limit) {
    CopyProcess p(args, &cfg);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child to be reaped, so that p.wait() can still fetch its
        // status. With WNOHANG the call also returns 0 while the child runs, and si_pid then stays
        // 0, hence the second test.
        if (waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid()) {
            mltest::CommandResult r;
            // wait() must come before out() and err(), since it collects the output not yet read.
            r.status = p.wait();
            r.out = p.out();
            r.err = p.err();
            return r;
        }
        // Serves as a pause of up to 100 ms that keeps reading: a child blocked on a full pipe
        // would never end and would look like one that hangs.
        p.waitForOutput("\x01 never printed", std::chrono::milliseconds(100));
    }
    return std::nullopt;
}
}  // namespace

// A copy script, named with -d or included, is read only when it is a
// regular file of a copy script's size: a device, a FIFO or a huge file ends
// the run at once instead of being read for ever.
TEST(CopyScripts, OnlyRegularFilesOfBoundedSizeAreRead) {
    ML_REQUIRE_ROOT();
    CopyVolumes v;
    auto& [src, dst] = v;
    mltest::TempDir scripts("mlscripts-kinds");
    PlatformConfig cfg;
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait without
    // end.
    ASSERT_EQ(mkfifo((scripts / "fifo.dset").c_str(), 0600), 0);
    { std::ofstream(scripts / "huge.dset").close(); }
    // Growing the file this way writes no data, so its 64 MiB are a hole and take almost no space.
    fs::resize_file(scripts / "huge.dset", 64 << 20);
    struct Case {
        std::string named;  // the script MLCopy is given
        std::string error;  // the end of its one error line
    };
    std::vector<Case> cases;
    for (const std::string& bad : {std::string("/dev/zero"), (scripts / "fifo.dset").string(), scripts.path().string()})
        cases.push_back({bad, bad + " is not a regular file"});
    cases.push_back({(scripts / "huge.dset").string(), (scripts / "huge.dset").string() + " is too large"});
    for (const std::string& inner : {std::string("/dev/zero"), (scripts / "huge.dset").string()}) {
        // The outer script is itself a small regular file, for example "includes zero.dset" for
        // /dev/zero. The error must name the inner path, not this one.
        std::string outer = (scripts / ("includes " + fs::path(inner).filename().string() + ".dset")).string();
        mltest::writeFile(outer, script("<string>" + inner + "</string>", ""));
        cases.push_back({outer, inner + (inner == "/dev/zero" ? " is not a regular file" : " is too large")});
    }
    for (const auto& c : cases) {
        auto r = runCopyWithin({"-d", c.named, src.mountPoint().string(), dst.mountPoint().string()}, cfg,
                               std::chrono::seconds(30));
        // Has to be an ASSERT: r is empty after a timeout, and the next lines read through it.
        ASSERT_TRUE(r) << c.named << ": still reading";
        EXPECT_EQ(r->status, 1) << c.named;
        EXPECT_EQ(r->err, "MLCopy: Copy script: " + c.error + "\n\n") << c.named;
    }
}

// Each copy script is loaded once in a run, however often it is included: a
// chain in which every script includes the next twice stays linear.
TEST(CopyScripts, EachScriptIsLoadedOncePerRun) {
    ML_REQUIRE_ROOT();
    CopyVolumes v;
    auto& [src, dst] = v;
    mltest::writeFile(src.mountPoint() / "kept.txt", "kept");
    mltest::writeFile(src.mountPoint() / "dropped.txt", "dropped");
    mltest::TempDir scripts("mlscripts-chain");
    // Levels 0 to 20 each include the next one twice. Loading every mention would take 2^22 - 1 =
    // 4,194,303 loads; loading each script once takes 22.
    const int levels = 22;
    for (int i = 0; i < levels; ++i) {
        std::string next = "<string>level " + std::to_string(i + 1) + ".dset</string>";
        // Only the last script, level 21, holds a directive, so dropped.txt stays off the target
        // only if the chain was followed to its end.
        mltest::writeFile(scripts / ("level " + std::to_string(i) + ".dset"),
                          i + 1 < levels ? script(next + next, "") : script("", directive("exclude", "dropped.txt")));
    }
    PlatformConfig cfg;
    auto r =
        runCopyWithin({"-d", (scripts / "level 0.dset").string(), src.mountPoint().string(), dst.mountPoint().string()},
                      cfg, std::chrono::seconds(60));
    ASSERT_TRUE(r) << "still loading";
    ASSERT_EQ(r->status, 0) << r->err;
    size_t loads = 0;
    // The ++at steps past the match just found; without it find would return the same place again
    // and the loop would not end.
    for (size_t at = 0; (at = r->out.find("Loading ", at)) != std::string::npos; ++at) ++loads;
    EXPECT_EQ(loads, size_t(levels)) << r->out.substr(0, 4000);
    // Proves that the copy took place, without which the absence of dropped.txt would mean
    // nothing.
    EXPECT_TRUE(fs::exists(dst.mountPoint() / "kept.txt"));
    EXPECT_FALSE(fs::exists(dst.mountPoint() / "dropped.txt"));
}

TEST(CopyScripts, ExcludeShareAndPreserveInACopy) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 32, "S"), dst("ext4", 32, "D");
    src.mount();
    dst.mount();
    mltest::TreeBuilder s(src.mountPoint()), t(dst.mountPoint());
    s.dir("keep");
    s.file("keep/a", "a\n");
    s.dir("skip");
    s.file("skip/b", "b\n");
    s.dir("shared");
    s.file("shared/c", "c\n");
    // The target's copy of the excluded folder loses what is not preserved.
    t.dir("skip");
    t.file("skip/old", "old\n");
    t.dir(".Spotlight-V100");
    // This folder exists only on the target and the script does not mention it, so under -x it is
    // the engine's own list of preserved items that has to keep it.
    t.file(".Spotlight-V100/index", "index\n");
    mltest::TempDir scripts("mlscripts");
    fs::path sc = scripts / "s.dset";
    mltest::writeFile(sc, script("", directive("exclude", "skip") + directive("symlink", "shared")));
    PlatformConfig cfg;
    auto r = runCopy({"-v", "-v", "-x", "-d", sc.string(), src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path T = dst.mountPoint();
    EXPECT_EQ(mltest::readFile(T / "keep/a"), "a\n");
    EXPECT_FALSE(fs::exists(T / "skip"));  // emptied, then removed
    EXPECT_TRUE(fs::is_symlink(T / "shared"));
    // The link holds the absolute path of the folder on the source volume, so shared/c is reached
    // through it and not copied.
    EXPECT_EQ(fs::read_symlink(T / "shared"), src.mountPoint() / "shared");
    EXPECT_EQ(mltest::readFile(T / ".Spotlight-V100/index"), "index\n");
    EXPECT_NE(r.out.find("Copying all files with delete using script: " + sc.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Ignoring skip\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sharing shared\n"), std::string::npos) << r.out;
    // Two -v: the root as an empty line and each first-level folder.
    EXPECT_NE(r.out.find("\n\n"), std::string::npos);
    // The newline in front makes this match a whole line, not the end of a longer message.
    EXPECT_NE(r.out.find("\nkeep\n"), std::string::npos) << r.out;
}
