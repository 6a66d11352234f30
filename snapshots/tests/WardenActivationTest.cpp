// The service takes the listening socket that socket activation hands it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "snapshots/tests/WardenFixture.h"

using namespace snaptest;

// The child turns into the service through execve while the parent plays the client. If the
// service opened its configured socket instead, the request on activated.sock would go unanswered.
TEST(WardenActivation, ServesTheSocketItIsHanded) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlsnapact");
    fs::path sock = dir / "activated.sock";
    // No SOCK_CLOEXEC here: if lfd already is 3, dup2 changes nothing, and a close-on-exec flag
    // would then close the socket at execve.
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the fork, so the parent can connect at once and wait in the backlog;
    // no retry loop is needed while the service starts.
    ASSERT_EQ(::listen(lfd, 8), 0);
    // The configured socket is elsewhere: only the handed one can answer.
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>SnapshotSocket</key><string>" +
                          (dir / "unused.sock").string() + "</string></dict></plist>\n");
    std::string program = wardenProgram().string();
    std::string config = "MIRRORLARK_PLATFORM=" + (dir / "platform.plist").string();
    pid_t child = ::fork();
    if (child == 0) {
        // As the service manager does: the socket as descriptor 3, named for this process.
        if (::dup2(lfd, 3) < 0) ::_exit(126);
        // Built after the fork because it must hold the child's own process id, which execve
        // keeps.
        std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
        char* argv[] = {program.data(), nullptr};
        char* envp[] = {pid.data(), const_cast<char*>("LISTEN_FDS=1"), config.data(), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(lfd);
    auto reply = rawRequest(sock, request(snapshots::Selector::reportId, "/"));
    ASSERT_TRUE(reply) << reply.error().localizedDescription;
    EXPECT_EQ(std::get<std::string>(reply->object), "id: 0:0");
    EXPECT_FALSE(fs::exists(dir / "unused.sock"));
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
}
