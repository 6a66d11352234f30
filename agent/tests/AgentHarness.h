#pragma once
// Starts the real MLAgent the way the application does, with four pipes:
// the command pipe (the agent's standard input, also named by
// STDIN_PIPE_READ_FD), the output and error pipes, and the control pipe. The
// start-up line names the harness's own descriptor numbers, which the agent
// inherits. Everything read back is kept with the time it arrived.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mlagent::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string agentPath();     // the bundle's Contents/MacOS/MLAgent
std::string launcherPath();  // the stand-in parent
// Copies the agent and its recorded digest into `folder`, the copy owned by
// root with `mode`; answers the copy's path.
std::string copyAgentInto(const std::string& folder, unsigned mode);

struct AgentOptions {
    // Programs the agent is started through (setpriv, the launcher, a shell);
    // the agent path and `arguments` follow them.
    std::vector<std::string> prefix;
    std::string program = agentPath();
    std::vector<std::string> arguments;
    // The environment: the harness's own, with these changes.
    std::vector<std::pair<std::string, std::string>> setEnvironment;
    std::vector<std::string> unsetEnvironment;
    bool commandPipeVariable = true;  // set STDIN_PIPE_READ_FD
    // Started through an intermediate process of the harness that stays alive
    // until killed (killIntermediate()).
    bool intermediateParent = false;
    // Extra descriptors the agent inherits beyond the four pipes.
    std::vector<int> inheritExtra;
    // As behind pkexec: the agent gets descriptors 0 to 2 alone, and the
    // harness keeps its ends of the output, error and control pipes open (as
    // the application does until the pid answer; releaseHeldEnds() lets go).
    bool standardDescriptorsOnly = false;
    // The command channel is a connected stream socket instead of a pipe.
    bool commandSocket = false;
};

struct Chunk {
    Clock::time_point at;
    std::string bytes;
};

class AgentProcess {
public:
    explicit AgentProcess(AgentOptions options = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Writes the start-up line ("%i %i %i " of the output, error and control
    // descriptors) and waits for the process id answer.
    void sendStartupLine();
    std::optional<pid_t> readPidAnswer(std::chrono::milliseconds timeout = 10s);
    // start-up line + pid answer; the agent's pid is known afterwards.
    pid_t handshake();

    // Writes `text` and one NUL in pieces of the given sizes (the last piece takes
    // the rest), pausing between them so that each arrives as a read of its own.
    void sendCommand(const std::string& text, const std::vector<std::size_t>& pieces = {},
                     std::chrono::milliseconds gap = 0ms);
    void sendRaw(const std::string& bytes);
    void sendControl(const std::string& bytes);
    void closeCommandPipe();
    void closeControlPipe();
    // Closes the ends kept for an agent started with standardDescriptorsOnly.
    void releaseHeldEnds();

    // Reads whatever the pipes bring for up to `timeout` (or until `until` holds).
    void pump(std::chrono::milliseconds timeout);
    // Waits until the output (or error) text holds `needle`; answers when its
    // last byte arrived.
    std::optional<Clock::time_point> waitForOut(const std::string& needle, std::chrono::milliseconds timeout = 10s);
    std::optional<Clock::time_point> waitForErr(const std::string& needle, std::chrono::milliseconds timeout = 10s);

    std::string out() const { return joined(out_); }
    std::string err() const { return joined(err_); }
    void clear() {
        out_.clear();
        err_.clear();
    }

    // The agent's exit: its wait status, or nothing when it has not ended within
    // `timeout`. Works for a direct child, and for the agent behind an
    // intermediate once the harness has become its subreaper.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);

    pid_t pid() const { return agentPid_; }
    pid_t childPid() const { return childPid_; }  // the process the harness started
    pid_t intermediatePid() const { return intermediatePid_; }
    void killIntermediate();

    int outputFd() const { return outWrite_; }
    int errorFd() const { return errWrite_; }
    int controlFd() const { return controlRead_; }

private:
    static std::string joined(const std::vector<Chunk>& chunks);
    std::optional<Clock::time_point> waitFor(const std::vector<Chunk>& chunks, const std::string& needle,
                                             std::chrono::milliseconds timeout);
    void readInto(int fd, std::vector<Chunk>& into, bool& open);

    int commandRead_ = -1, commandWrite_ = -1;
    int outRead_ = -1, outWrite_ = -1;
    int errRead_ = -1, errWrite_ = -1;
    int controlRead_ = -1, controlWrite_ = -1;
    bool outOpen_ = true, errOpen_ = true;
    pid_t childPid_ = -1;  // the process the harness forked
    pid_t agentPid_ = -1;  // the agent, once known
    pid_t intermediatePid_ = -1;
    bool viaIntermediate_ = false;
    bool holdingEnds_ = false;
    std::optional<int> exitStatus_;
    std::vector<Chunk> out_, err_;
};

// The failure line the agent writes: "****FAILED****: result=%d errno=%d (%s)\n"
// with the error number current then and the message text of `messageErrno`.
std::string failedLine(int result, int currentErrno, int messageErrno);

}  // namespace mlagent::test
