// What an admitted peer cannot do to the snapshot service: exhaust its memory
// with a small request that decodes to a huge value, hold a connection open
// without asking anything, or open connections without end.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "snapshots/tests/WardenFixture.h"
#include "tests/support/BplistBuilder.h"

using namespace snaptest;
using snapshots::Selector;
namespace plist = platform::plist;
using Clock = std::chrono::steady_clock;

namespace {

// The peak resident size of a process, in KiB.
long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Whether the service closes the connection within `limit`, reading and
// dropping whatever it sends.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

std::string reportIdFrame() {
    std::string body = plist::toBinary(snapshots::encodeRequest(request(Selector::reportId, "/")));
    uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

// One reportId exchange on an open connection; false when no reply came in time.
bool askOn(int fd, int timeoutMs) {
    std::string frame = reportIdFrame();
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
    std::string reply;
    return snapshots::readFrame(fd, reply, timeoutMs) == snapshots::FrameStatus::ok;
}

// A request-shaped binary property list of under a kilobyte whose arguments
// fan out 200 ways on each of three levels of shared arrays: eight million
// strings once every reference is copied out.
std::string fanOutBomb() {
    mltest::BplistBuilder b;
    size_t leaf = b.add(mltest::BplistBuilder::string("x"));
    size_t level = leaf;
    for (int depth = 0; depth < 3; ++depth)
        level = b.add(mltest::BplistBuilder::array(std::vector<size_t>(200, level)));
    size_t selectorKey = b.add(mltest::BplistBuilder::string("selector"));
    size_t argumentsKey = b.add(mltest::BplistBuilder::string("arguments"));
    size_t selector = b.add(mltest::BplistBuilder::string("listSnapshots:detailed:withReply:"));
    size_t top = b.add(mltest::BplistBuilder::dict({selectorKey, argumentsKey}, {selector, level}));
    return b.build(top);
}

}  // namespace

TEST(WardenLimits, SharedObjectBombIsRefusedWithoutGrowing) {
    ML_REQUIRE_ROOT();
    Warden warden;
    ASSERT_TRUE(rawRequest(warden.socket(), request(Selector::reportId, "/")));
    long before = peakKiB(warden.pid());
    ASSERT_GT(before, 0);
    std::string bomb = fanOutBomb();
    ASSERT_LT(bomb.size(), 1400u);

    platform::UniqueFd fd = connectTo(warden.socket());
    ASSERT_TRUE(fd);
    uint32_t length = htonl(static_cast<uint32_t>(bomb.size()));
    std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + bomb;
    ASSERT_EQ(::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    std::string reply;
    EXPECT_EQ(snapshots::readFrame(fd.get(), reply, 20000), snapshots::FrameStatus::closed)
        << "no reply, the connection ends";
    fd.reset();
    long after = peakKiB(warden.pid());
    EXPECT_LT(after - before, 16 * 1024) << "peak resident size grew from " << before << " KiB to " << after << " KiB";
    // The service goes on serving.
    auto r = rawRequest(warden.socket(), request(Selector::reportId, "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<std::string>(r->object), "id: 0:0");
}

TEST(WardenLimits, IdleConnectionsAreClosedAfterTheTimeout) {
    ML_REQUIRE_ROOT();
    Warden warden(plist::Dict{{"SnapshotIdleTimeout", 2.0}});
    struct Case {
        const char* what;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a length", std::string("\0\0", 2)},
        {"a length and part of the request", std::string("\0\0\0\x40", 4) + "bplist00"},
    };
    std::vector<std::thread> waits;
    bool closed[std::size(cases)] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        platform::UniqueFd fd = connectTo(warden.socket());
        ASSERT_TRUE(fd);
        ASSERT_EQ(::send(fd.get(), cases[i].sent.data(), cases[i].sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(cases[i].sent.size()));
        waits.emplace_back(
            [fd = std::move(fd), &closed, i] { closed[i] = closedWithin(fd.get(), std::chrono::seconds(15)); });
    }
    for (auto& t : waits) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(closed[i]) << cases[i].what;

    // A peer that keeps asking within the time-out keeps its connection past it.
    platform::UniqueFd fd = connectTo(warden.socket());
    ASSERT_TRUE(fd);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(askOn(fd.get(), 5000)) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

TEST(WardenLimits, ConnectionsBeyondTheBoundWaitForAFreeOne) {
    ML_REQUIRE_ROOT();
    Warden warden(plist::Dict{{"SnapshotMaxConnections", int64_t(2)}, {"SnapshotIdleTimeout", 60.0}});
    platform::UniqueFd first = connectTo(warden.socket()), second = connectTo(warden.socket());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(askOn(first.get(), 5000));
    ASSERT_TRUE(askOn(second.get(), 5000));

    platform::UniqueFd third = connectTo(warden.socket());
    ASSERT_TRUE(third);
    std::string frame = reportIdFrame();
    ASSERT_EQ(::send(third.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    std::string reply;
    EXPECT_EQ(snapshots::readFrame(third.get(), reply, 1500), snapshots::FrameStatus::timedOut)
        << "a third connection is served while two are open";
    // Once one of the two ends, the waiting one is served.
    first.reset();
    EXPECT_EQ(snapshots::readFrame(third.get(), reply, 10000), snapshots::FrameStatus::ok);
    EXPECT_TRUE(askOn(second.get(), 5000));
}
