/*
 * Checks where log entries go and what form they take by running probes in child processes. The
 * tests after LevelsNames call runProbe, which names a probe in MLTEST_PROBE, and judge it by its
 * exit status, its standard streams and, for the file sink, the log file it leaves. The journal
 * and syslog probes first enter a mount namespace where just one log socket exists, then log and
 * read the datagram back in the same process. They need root, and each send is followed by its own
 * receive, so entries are checked in the order sent.
 */
#include "platform/LogChannel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/Task.h"
#include "platform/tests/Probe.h"
#include "tests/support/TestSupport.h"

using platform::LogChannel;
using platform::LogLevel;

namespace {

// Gives the probe a private mount namespace with empty /run and /dev, and a
// datagram socket at `socketPath` inside it.
int privateLogSocket(const char* socketPath) {
    if (unshare(CLONE_NEWNS) != 0) return -1;
    // Has to come after unshare and before the tmpfs mounts: a new namespace inherits shared
    // propagation, so without this the empty /run and /dev would also appear in the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    mltest::releaseLoopMountsInThisNamespace();
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return -1;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return -1;
    // Made for both socket paths. When the socket goes to /dev/log, the directories stay empty, so
    // no journal socket is found.
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and the struct starts zeroed, so the path always
    // ends in a NUL.
    std::strncpy(a.sun_path, socketPath, sizeof a.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

// Takes one datagram, waiting at most 5 seconds so that a lost entry fails the probe instead of
// hanging it. A timeout, an error and an empty datagram all give an empty string.
std::string receive(int fd) {
    char buf[8192];
    struct timeval tv {
        5, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A datagram and the descriptor it carries, if any (-1 when none).
std::pair<std::string, int> receiveWithDescriptor(int fd) {
    char buf[8192];
    // Zeroed so that a failed recvmsg leaves no header that looks like SCM_RIGHTS, and aligned
    // because the kernel's data is read through cmsghdr pointers. There is room for one
    // descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    struct timeval tv {
        5, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
    // The caller owns the descriptor and has to close it.
    return {n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(), passed};
}

std::string readAll(int fd) {
    std::string s;
    char buf[65536];
    // A passed descriptor shares its file offset with the sender's, which may stand at the end
    // after writing. Reading with pread from s.size() starts at byte 0 whatever that offset is.
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

int fail(const std::string& why) {
    // Only on failure, for the test's report: the sink itself never writes here.
    std::fprintf(stderr, "probe failed: %s\n", why.c_str());
    return 1;
}

}  // namespace

ML_PROBE(log_levels_to_file) {
    // EDOM serves as a marker: logging must leave the caller's errno as it was. The probe returns
    // 2 if it changed, which the tests see as the exit code.
    errno = EDOM;
    const LogChannel log("com.fennik.Mirrorlark.Utilities", "LogTest");
    log.notice("plain message");
    log.debug("debug message");
    log.info("info message");
    log.error("error message");
    log.fault("fault message");
    LogChannel::write("com.fennik.Mirrorlark.Volumes", "Other", LogLevel::Info, "multi\nline");
    LogChannel::writeSystemLog(LogLevel::Error, "ERROR: fallback line");
    return errno == EDOM ? 0 : 2;
}

ML_PROBE(log_to_journal) {
    int fd = privateLogSocket("/run/systemd/journal/socket");
    if (fd < 0) return fail(std::string("namespace: ") + std::strerror(errno));
    auto sinks = LogChannel::sinks();
    if (!sinks.journal || sinks.syslog) return fail("journal not chosen");
    LogChannel("com.fennik.Mirrorlark.Settings", "JournalCategory").error("to the journal");
    std::string d = receive(fd);
    for (const char* want : {"MESSAGE=to the journal\n", "SUBSYSTEM=com.fennik.Mirrorlark.Settings\n",
                             "CATEGORY=JournalCategory\n", "PRIORITY=3\n"})
        if (d.find(want) == std::string::npos) return fail("journal entry lacks " + std::string(want) + " in: " + d);

    // A value with a newline goes with its length (64-bit little-endian) before it.
    LogChannel("com.fennik.Mirrorlark.Settings", "JournalCategory").info("first line\nsecond line");
    d = receive(fd);
    // The length counts the value without its closing newline: 10 + 1 + 11 = 22, or 0x16. The
    // explicit size 8 keeps the seven zero bytes, at which a plain C string would end.
    const std::string lengthForm =
        std::string("MESSAGE\n") + std::string("\x16\0\0\0\0\0\0\0", 8) + "first line\nsecond line\n";
    if (d.find(lengthForm) == std::string::npos) return fail("multi-line entry: " + d);
    if (d.find("PRIORITY=6\n") == std::string::npos) return fail("multi-line entry's priority: " + d);

    // The system-log form carries no subsystem or category.
    LogChannel::writeSystemLog(LogLevel::Error, "ERROR: fallback line");
    d = receive(fd);
    if (d.find("MESSAGE=ERROR: fallback line\n") == std::string::npos || d.find("SUBSYSTEM") != std::string::npos ||
        d.find("CATEGORY") != std::string::npos)
        return fail("system-log entry: " + d);

    // An entry larger than a datagram can hold reaches the journal whole, in a
    // sealed memory file passed with an empty datagram.
    const std::string big(1 << 20, 'x');
    // At 1,048,576 bytes the message has no newline, so it keeps the plain MESSAGE= form in spite
    // of its size.
    LogChannel("com.fennik.Mirrorlark.Settings", "JournalCategory").notice(big);
    auto [bigData, passed] = receiveWithDescriptor(fd);
    if (passed < 0) return fail("no descriptor came with the large entry");
    // An empty string could also mean that nothing arrived, but the descriptor checked above shows
    // that a datagram did.
    if (!bigData.empty()) return fail("the large entry's datagram is not empty");
    int seals = fcntl(passed, F_GET_SEALS);
    // The sign is tested first because fcntl returns -1 on failure, and -1 has every bit set, so
    // it would pass all three seal checks.
    if (seals < 0 || !(seals & F_SEAL_WRITE) || !(seals & F_SEAL_SHRINK) || !(seals & F_SEAL_GROW))
        return fail("the large entry's file is not sealed");
    std::string content = readAll(passed);
    close(passed);
    if (content.find("MESSAGE=" + big + "\n") == std::string::npos ||
        content.find("PRIORITY=5\n") == std::string::npos ||
        content.find("CATEGORY=JournalCategory\n") == std::string::npos)
        return fail("the large entry's file holds " + std::to_string(content.size()) + " bytes without the entry");
    return 0;
}

ML_PROBE(log_to_syslog) {
    int fd = privateLogSocket("/dev/log");
    if (fd < 0) return fail(std::string("namespace: ") + std::strerror(errno));
    // The namespace has /dev/log but no journal socket, the reverse of log_to_journal, so the
    // choice of sink must flip.
    auto sinks = LogChannel::sinks();
    if (sinks.journal || !sinks.syslog) return fail("syslog not chosen");
    LogChannel("com.fennik.Mirrorlark.Helpers", "SyslogCategory").fault("to syslog");
    std::string d = receive(fd);
    // LOG_USER | LOG_CRIT = 8 + 2.
    if (d.rfind("<10>", 0) != 0) return fail("wrong priority: " + d);
    if (d.find("[com.fennik.Mirrorlark.Helpers:SyslogCategory] to syslog") == std::string::npos)
        return fail("syslog line: " + d);
    return 0;
}

namespace {

// Runs a probe in a process of its own, so that its namespace and environment do not touch the
// test's. If the task cannot run, the failure is recorded here and a default result returned,
// which the caller goes on to check.
platform::TaskResult runProbe(const std::string& name, const std::string& config = {}) {
    platform::Task t(mlprobe::selfPath());
    t.setEnvironmentVariable("MLTEST_PROBE", name);
    // An empty config is handed over as nullopt, not as an empty string.
    t.setEnvironmentVariable("MIRRORLARK_PLATFORM", config.empty() ? std::optional<std::string>() : config);
    auto r = t.run();
    EXPECT_TRUE(r);
    return r ? *r : platform::TaskResult{};
}

}  // namespace

TEST(LogChannel, LevelsNames) {
    struct {
        LogLevel level;
        const char* name;
        int priority;
    } cases[] = {{LogLevel::Default, "Default", LOG_NOTICE},
                 {LogLevel::Debug, "Debug", LOG_DEBUG},
                 {LogLevel::Info, "Info", LOG_INFO},
                 {LogLevel::Error, "Error", LOG_ERR},
                 {LogLevel::Fault, "Fault", LOG_CRIT}};
    // The priorities are the syslog ones that the probes see as numbers, such as Error as
    // PRIORITY=3 and Fault within <10>.
    for (auto& c : cases) {
        EXPECT_STREQ(platform::logLevelName(c.level), c.name);
        EXPECT_EQ(platform::logLevelPriority(c.level), c.priority);
    }
}

TEST(LogChannel, WritesConfiguredLogFileAndNeverStandardStreams) {
    mltest::TempDir dir("logtest");
    auto logFile = dir / "sub.log";
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>LogFile</key><string>" +
                          logFile.string() + "</string></dict></plist>\n");
    auto r = runProbe("log_levels_to_file", (dir / "platform.plist").string());
    EXPECT_EQ(r.status.exitCode, 0) << "errno changed by logging";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto lines = platform::Task::lines(mltest::readFile(logFile));
    // Seven calls give eight lines: five levels, two lines from "multi\nline" and one system-log
    // line. This is an ASSERT because the code below indexes up to lines[7].
    ASSERT_EQ(lines.size(), 8u);
    const char* expected[] = {
        "<Default> [com.fennik.Mirrorlark.Utilities:LogTest] plain message",
        "<Debug> [com.fennik.Mirrorlark.Utilities:LogTest] debug message",
        "<Info> [com.fennik.Mirrorlark.Utilities:LogTest] info message",
        "<Error> [com.fennik.Mirrorlark.Utilities:LogTest] error message",
        "<Fault> [com.fennik.Mirrorlark.Utilities:LogTest] fault message",
        "<Info> [com.fennik.Mirrorlark.Volumes:Other] multi",
    };
    // The tag holds the child's process id, which ties the lines to this run of the probe.
    std::string pidTag = "[" + std::to_string(r.pid) + "] ";
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(lines[i].find(pidTag + expected[i]), std::string::npos) << lines[i];
    }
    // The second half of a multi-line message stands alone, without time, process id or level.
    EXPECT_EQ(lines[6], "line");
    // The text follows the process id directly, so a level or a subsystem between them would fail
    // here.
    EXPECT_NE(lines[7].find(pidTag + "ERROR: fallback line"), std::string::npos) << lines[7];
}

TEST(LogChannel, WithoutConfiguredFileNothingReachesStandardStreams) {
    mltest::TempDir dir("logtest");
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    // The same probe as above, so all levels are tried, but with a configuration that has no
    // LogFile key.
    auto r = runProbe("log_levels_to_file", (dir / "platform.plist").string());
    EXPECT_EQ(r.status.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(LogChannel, JournalEntryCarriesSubsystemAndCategory) {
    ML_REQUIRE_ROOT();
    auto r = runProbe("log_to_journal");
    // The probe's fail() text comes back on standard error and is shown when the exit code is not
    // 0.
    EXPECT_EQ(r.status.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(LogChannel, SyslogWhenNoJournal) {
    ML_REQUIRE_ROOT();
    auto r = runProbe("log_to_syslog");
    EXPECT_EQ(r.status.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
}
