// The command exchanges of the agent, played against the real program: each row
// is one command sent as the application sends it, the exact bytes expected on
// the output and error pipes, and whether the failure line must come after the
// report's 2-second pause. Every row ends with a second command, which shows
// that the agent still serves and that the framing stayed in step.
#include "agent/tests/AgentHarness.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace mlagent::test {
namespace {

struct Exchange {
    const char* name;
    std::string command;              // "@DIR@" stands for a fresh folder of the test
    std::vector<std::size_t> pieces;  // sizes of the writes; empty: 512-byte pieces
    std::string out;
    std::string err;
    bool failurePause = false;
    const char* mustNotExist = nullptr;  // a file in @DIR@ the command must not have made
};
void PrintTo(const Exchange& x, std::ostream* os) { *os << x.name; }

std::string padded(const std::string& head, const std::string& tail, std::size_t length) {
    // A shell comment-free filler: ": aaaa…" between head and tail, to the exact length.
    std::string filler = "; : ";
    std::string s = head + filler;
    s.append(length - s.size() - tail.size(), 'a');
    s += tail;
    return s;
}

std::vector<Exchange> exchanges() {
    return {
        {"TwoLinesThenOneDone", "echo one; echo two", {}, "one\ntwo\n****DONE****\n", ""},
        {"ExitOneReportsStatus256",
         "echo before; exit 1",
         {},
         "before\n/bin/bash -cecho before; exit 1\n",
         failedLine(256, 0, 0),
         true},
        {"KilledCommandReportsItsSignal", "kill -9 $$", {}, "/bin/bash -ckill -9 $$\n", failedLine(9, 0, 0), true},
        {"SingleNulRunsEmptyCommand", "", {}, "****DONE****\n", ""},
        {"ErrorOutputWithStatusZeroIsDone", "echo oops >&2", {}, "****DONE****\n", "oops\n"},
        {"CommandSplitOver512ByteWrites",
         padded("echo start", "; echo end", 699),
         {512, 189},
         "start\nend\n****DONE****\n",
         ""},
        {"CommandInThreePieces",
         padded("echo three", "; echo pieces", 1199),
         {512, 512, 177},
         "three\npieces\n****DONE****\n",
         ""},
        {"LongestCommandRuns", padded("echo longest", "; echo fits", 2047), {}, "longest\nfits\n****DONE****\n", ""},
        {"OverLongCommandRefusedWhole",
         padded("touch @DIR@/ran", "; echo no", 2048),
         {},
         "",
         "MLAgent refused a command of more than 2047 bytes \n" + failedLine(-1, 0, E2BIG),
         false,
         "ran"},
        {"FarOverLongCommandRefusedWhole",
         padded("touch @DIR@/ran", "; echo no", 6000),
         {},
         "",
         "MLAgent refused a command of more than 2047 bytes \n" + failedLine(-1, 0, E2BIG),
         false,
         "ran"},
    };
}

class AgentExchange : public ::testing::TestWithParam<Exchange> {};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

TEST_P(AgentExchange, AnswersExactly) {
    ML_REQUIRE_ROOT();
    const Exchange& x = GetParam();
    mltest::TempDir dir("mlagent-x");
    // Keep the command's length: the folder name replaces filler, not text.
    std::string command = replaceAll(x.command, "@DIR@", dir.path().string());
    if (command.size() != x.command.size()) {
        std::size_t grown = command.size() - x.command.size();
        std::size_t fill = command.find(": a");
        ASSERT_NE(fill, std::string::npos);
        command.erase(fill + 2, grown);
    }
    ASSERT_EQ(command.size(), x.command.size());

    AgentProcess agent;
    agent.handshake();
    agent.sendCommand(command, x.pieces, x.pieces.empty() ? 0ms : 100ms);
    const bool done = x.out.ends_with("****DONE****\n");
    if (done) {
        ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.out() << agent.err();
    } else {
        ASSERT_TRUE(agent.waitForErr("****FAILED****", 10s)) << agent.out() << agent.err();
        agent.waitForErr("\n", 1s);
    }
    if (x.failurePause) {
        auto echoed = agent.waitForOut("/bin/bash -c");
        auto failed = agent.waitForErr("****FAILED****");
        ASSERT_TRUE(echoed && failed);
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(*failed - *echoed);
        EXPECT_GE(pause.count(), 1500) << "the failure line must follow the echoed command by 2 s";
        EXPECT_LE(pause.count(), 5000);
    }
    agent.sendCommand("echo alive");
    ASSERT_TRUE(agent.waitForOut("alive\n****DONE****\n")) << agent.out() << agent.err();
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), x.out + "alive\n****DONE****\n");
    EXPECT_EQ(agent.err(), x.err);
    if (x.mustNotExist) {
        EXPECT_FALSE(std::filesystem::exists(dir / x.mustNotExist)) << "part of the command ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AgentExchange, ::testing::ValuesIn(exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

// A NUL byte inside a command: the agent cannot tell which part the sender
// meant, so no part of it runs. At a piece's end (byte 511) the NUL looks like
// the end of a command; the rest of the same send follows at once, before any
// answer, which the client never does for a command of its own.
struct NulCase {
    const char* name;
    std::size_t nulAt;                // where the first half ends
    std::vector<std::size_t> pieces;  // written back to back
};
void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class AgentNulInCommand : public ::testing::TestWithParam<NulCase> {};

TEST_P(AgentNulInCommand, RefusesTheWholeCommand) {
    ML_REQUIRE_ROOT();
    const NulCase& c = GetParam();
    mltest::TempDir dir("mlagent-nul");
    const std::string touch = "touch " + (dir / "ran").string();
    std::string command = padded(touch, "", c.nulAt);
    ASSERT_EQ(command.size(), c.nulAt);
    command.push_back('\0');
    command += touch;

    AgentProcess agent;
    agent.handshake();
    agent.sendCommand(command, c.pieces, 0ms);
    ASSERT_TRUE(agent.waitForErr("****FAILED****", 10s)) << agent.out() << agent.err();
    agent.waitForErr("\n", 1s);
    agent.sendCommand("echo alive");
    ASSERT_TRUE(agent.waitForOut("alive\n****DONE****\n")) << agent.out() << agent.err();
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "alive\n****DONE****\n");
    EXPECT_EQ(agent.err(), "MLAgent refused a command holding a NUL byte \n" + failedLine(-1, 0, EINVAL));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "part of the command ran";
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentNulInCommand,
                         ::testing::Values(NulCase{"InsideOnePiece", 100, {}},
                                           NulCase{"AtTheEndOfTheFirstPiece", 511, {512}},
                                           NulCase{"AtTheEndOfTheSecondPiece", 1023, {512, 512}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mlagent::test
