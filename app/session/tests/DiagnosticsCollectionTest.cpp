// The extended diagnostics of a run: each report tool leaves its output, or
// a line on why there is none, in its section; the sections follow the
// journal's presence and command logging; a real collection merges its
// sections in name order into the diagnostics text and removes its scratch
// folder.
#include "app/session/runs/DiagnosticsCollection.h"
#include "app/session/settings/MLAppSettings.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CommandCase {
    const char* what;
    // Written in the table as header, argument list and an optional number of last lines to keep;
    // empty braces for the last keep the whole output.
    ReportCommand command;
    std::chrono::milliseconds limit;
    std::string expected;  // what the section file holds afterwards
};

TEST(DiagnosticsCollection, EachToolLeavesItsOutputOrALineSayingWhyNot) {
    mltest::TempDir dir("mldiag-cmd");
    // The rows fix what a reader of the section can rely on: standard error is kept along with
    // standard output, a missing final line feed is added so that the next text starts on its own
    // line, and the closing remark names the tool without its folder.
    const CommandCase cases[] = {
        {"output", {">a:\n", {"/bin/echo", "two words"}, {}}, 5s, ">a:\ntwo words\n"},
        {"last line without a line feed", {"", {"/usr/bin/printf", "x\ny"}, {}}, 5s, "x\ny\n"},
        {"tail", {"", {"/usr/bin/printf", "1\n2\n3\n4\n"}, 2}, 5s, "3\n4\n"},
        {"failure keeps what it printed",
         {"h\n", {"/bin/sh", "-c", "echo partial; echo why >&2; exit 3"}, {}},
         5s,
         "h\npartial\nwhy\n(sh ended with status 3.)\n"},
        {"missing tool",
         {"h\n", {"/usr/bin/no-such-report-tool", "-l"}, {}},
         5s,
         "h\n(no-such-report-tool is not installed on this machine.)\n"},
        {"time limit",
         {"h\n", {"/bin/sleep", "30"}, {}},
         300ms,
         "h\n(sleep did not finish within 0.3 s and was stopped.)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / (std::string(c.what) + ".out");
        // Text already in the file shows that the output is appended; several commands can write
        // to one section file in turn.
        mltest::writeFile(file, "before\n");
        const auto started = std::chrono::steady_clock::now();
        DiagnosticsCollection::appendCommandOutput(file, c.command, c.limit);
        // Well below the 30 seconds of the sleep row, so the check fails if the tool is waited for
        // instead of being stopped at its 300 ms limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(mltest::readFile(file), "before\n" + c.expected);
    }
}

std::vector<std::string> fileNames(const std::vector<ReportSection>& sections) {
    std::vector<std::string> names;
    for (const auto& s : sections) names.push_back(s.file);
    return names;
}

// Returns a reference into the caller's vector, which must outlive it. A name that is not there
// throws, which fails the test at once instead of handing back an invalid reference.
const ReportSection& sectionNamed(const std::vector<ReportSection>& sections, const std::string& name) {
    for (const auto& s : sections)
        if (s.file == name) return s;
    throw std::runtime_error("no section " + name);
}

TEST(DiagnosticsCollection, SectionsFollowTheJournalAndCommandLogging) {
    struct Case {
        bool journal, logCommands;
        std::vector<std::string> subsystems;
        // In each row this equals logCommands, and kernelFromDmesg is the opposite of journal. The
        // subsystems change what the sections hold, not which ones exist.
        bool with1D;
        bool kernelFromDmesg;
    };
    const Case cases[] = {
        {false, false, {}, false, true},
        {false, true, {}, true, true},
        {true, false, {"com.fennik.Mirrorlark.Utilities"}, false, false},
        {true, true, {"com.fennik.Mirrorlark.Delegates", "com.fennik.Mirrorlark.Utilities"}, true, false},
        {true, false, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "journal " << c.journal << " logging " << c.logCommands << " subsystems "
                                          << c.subsystems.size());
        DiagnosticsInputs in;
        in.journal = c.journal;
        in.logCommands = c.logCommands;
        in.subsystems = c.subsystems;
        // The device is given by its bare name; the commands must put /dev/ in front of it. The
        // last value marks an image, which has no device name here and is looked up through
        // losetup.
        in.source = {"source info", "source debug", std::string("loop91"), false};
        in.target = {"image info", "image debug", std::nullopt, true};
        // Given out of order on purpose: section 04 has to list a before b.
        in.symbols = {{"b", "2"}, {"a", "1"}};
        in.collectedAt = std::chrono::system_clock::now();
        // An hour before the collection, so that the check of --since further down can tell the
        // start of the transcript from the time of collecting.
        in.transcriptStart = in.collectedAt - 1h;
        const auto sections = DiagnosticsCollection::sections(in);
        // The names have to sort as plain text. Digits come before capital letters, so 0A follows
        // 09 and comes before 10, and 1A follows 10. 1D sorts last and can simply be added at the
        // end.
        std::vector<std::string> expected{"01.out", "02.out", "03.out", "04.out", "05.out", "06.out", "07.out",
                                          "08.out", "09.out", "0A.out", "10.out", "1A.out", "1B.out", "1C.out"};
        if (c.with1D) expected.push_back("1D.out");
        EXPECT_EQ(fileNames(sections), expected);
        auto sorted = fileNames(sections);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, fileNames(sections)) << "listed in merge order";

        // A volume is described by its block device, an image by the loop devices.
        const auto& source = sectionNamed(sections, "01.out");
        // The count is asserted before indexing, so a missing command ends the test instead of
        // reading past the end.
        ASSERT_EQ(source.commands.size(), 2u);
        EXPECT_EQ(source.commands[0].argv.back(), "/dev/loop91");
        EXPECT_EQ(source.commands[1].header, "\n\n>Source (blkid):\n");
        const auto& target = sectionNamed(sections, "02.out");
        ASSERT_EQ(target.commands.size(), 1u);
        EXPECT_EQ(target.commands[0].header, "\n\n>Target (losetup):\n");
        EXPECT_EQ(sectionNamed(sections, "04.out").text, "\n***Execution Context (symbols)***\n\n   a = 1\n   b = 2\n");

        const auto& kernel = sectionNamed(sections, "1C.out");
        ASSERT_EQ(kernel.commands.size(), 1u);
        const auto& argv = kernel.commands[0].argv;
        // Only the file name is compared, because the folder a tool is installed in may differ
        // between machines.
        EXPECT_EQ(fs::path(argv[0]).filename(), c.kernelFromDmesg ? "dmesg" : "journalctl");
        if (c.kernelFromDmesg) EXPECT_EQ(kernel.commands[0].lastLines, std::optional<std::size_t>(400));
        // Without a journal these sections stay in the list and carry a note in place of their
        // commands, so the reader learns why they are empty and the list of names does not change.
        for (const char* name : {"1A.out", "1B.out", "10.out"}) {
            const auto& s = sectionNamed(sections, name);
            if (!c.journal) {
                EXPECT_TRUE(s.commands.empty()) << name;
                EXPECT_TRUE(s.text.ends_with("(No system journal runs on this machine.)\n")) << name;
            }
        }
        const auto& mine = sectionNamed(sections, "1A.out");
        if (c.journal && c.subsystems.empty()) {
            // journalctl without a match would print the whole journal.
            EXPECT_TRUE(mine.commands.empty());
            EXPECT_TRUE(mine.text.ends_with("(The journal holds no messages of com.fennik.Mirrorlark subsystems.)\n"));
        }
        if (c.journal && !c.subsystems.empty()) {
            ASSERT_EQ(mine.commands.size(), 1u);
            const auto& a = mine.commands[0].argv;
            for (const auto& s : c.subsystems) EXPECT_NE(std::find(a.begin(), a.end(), "SUBSYSTEM=" + s), a.end()) << s;
            // The kernel's messages or this system's: one "+" between the two.
            const auto& k = kernel.commands[0].argv;
            // journalctl requires matches on different fields to hold together and accepts either
            // value for the same field. Without the "+" a message would have to come from the
            // kernel and a subsystem at once. Several SUBSYSTEM matches already act as
            // alternatives, so one "+" is enough.
            auto plus = std::find(k.begin(), k.end(), "+");
            ASSERT_NE(plus, k.end());
            EXPECT_EQ(*(plus - 1), "_TRANSPORT=kernel");
            EXPECT_EQ(*(plus + 1), "SUBSYSTEM=" + c.subsystems[0]);
        }
        if (c.with1D && c.journal) {
            // at(0) throws if the section has no command, which fails the test cleanly.
            const auto& d = sectionNamed(sections, "1D.out").commands.at(0).argv;
            auto since = std::find(d.begin(), d.end(), "--since");
            ASSERT_NE(since, d.end());
            EXPECT_EQ(*(since + 1), DiagnosticsCollection::periodDate(in.transcriptStart));
        }
    }
}

// Returns full paths as a set, so that two calls can be compared whatever order the folder is read
// in. Errors go into ec and end the loop, so a temporary folder that does not exist yet gives an
// empty set instead of an exception.
std::set<std::string> scratchFolders() {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(MLAppSettings::sharedSettings().pathToTemporaryFilesDirectory(), ec), end;
         !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("scratch.")) out.insert(it->path().string());
    return out;
}

TEST(DiagnosticsCollection, MergesItsSectionsInNameOrderAndRemovesItsScratchFolder) {
    PrivateHome home;
    // Comes after the private home, so that the shared settings, which scratchFolders asks for the
    // temporary folder, are built anew for this test.
    MLAppSettings::resetSharedForTesting();
    mltest::TempDir dir("mldiag-merge");
    const fs::path diagnostics = dir / "run.mllog.diagnostics";
    mltest::writeFile(diagnostics, "start block\n");
    DiagnosticsInputs in;
    in.logCommands = true;
    // A device that cannot exist makes lsblk fail in the same way on each machine, so its message
    // and status can be checked word for word.
    in.source = {"the source", "source debug", std::string("no-such-device-91"), false};
    in.target = {"the target", "target debug", std::nullopt, true};
    in.symbols = {{"MLSource.Name", "Studio"}};
    in.collectedAt = in.transcriptStart = std::chrono::system_clock::now();
    // Compared with the state afterwards instead of expecting no folders, since others may already
    // lie there.
    const auto before = scratchFolders();
    bool done = false;
    DiagnosticsCollection::collect(in, diagnostics.string(), [&] { done = true; });
    // The completion arrives through the main run loop, so the test has to turn the loop itself;
    // blocking here would keep it from coming. The limit is generous because real tools run.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, std::chrono::steady_clock::now() + 120s));
    EXPECT_EQ(scratchFolders(), before);

    const std::string text = mltest::readFile(diagnostics);
    EXPECT_TRUE(text.starts_with("start block\n\n>Source (MLDisk):\n\nthe source\n\n\n>Source (lsblk):\n")) << text;
    // Every section's header once, in name order.
    std::size_t at = 0;
    for (const auto& s : DiagnosticsCollection::sections(in)) {
        // Searching from position 3 skips the line feeds a section opens with and finds the end of
        // its title. For "\n***Execution Context (symbols)***\n\n" the header is everything before
        // the second line feed.
        const std::string header = s.text.substr(0, s.text.find('\n', 3));
        // The search starts behind the previous header, so a section merged too early is not found
        // and the test fails.
        std::size_t found = text.find(header, at);
        ASSERT_NE(found, std::string::npos) << s.file << " after " << at << "\n" << text;
        at = found + header.size();
    }
    EXPECT_NE(text.find("\n\n>Target (losetup):\n"), std::string::npos);
    EXPECT_NE(text.find("   MLSource.Name = Studio\n"), std::string::npos);
    // The device that is not there is reported, not waited for.
    EXPECT_NE(text.find("/dev/no-such-device-91: not a block device\n(lsblk ended with status 32.)\n"),
              std::string::npos)
        << text;
    if (mltest::isRoot()) EXPECT_NE(text.find("NAME"), std::string::npos) << "lsblk's column names";
}

TEST(DiagnosticsCollection, WithoutADiagnosticsPathNothingRunsAndTheCompletionStillComes) {
    PrivateHome home;
    MLAppSettings::resetSharedForTesting();
    const auto before = scratchFolders();
    bool done = false;
    DiagnosticsCollection::collect(DiagnosticsInputs{}, std::nullopt, [&] { done = true; });
    // The callback must not run inside collect even when there is nothing to do, so callers get
    // the same order of events with and without a path.
    EXPECT_FALSE(done) << "on the main queue, not at once";
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(scratchFolders(), before);
}

}  // namespace
}  // namespace mlsessiontest
