#pragma once
// Running MLCopy from the tests: each run in its own process group (so that
// the test program is the parent the engine checks), under a private platform
// configuration that names the test program as a trusted parent.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace mlcopytest {

namespace fs = std::filesystem;

fs::path mlcopyPath();

// A platform configuration file; `trusted` adds the test program itself.
class PlatformConfig {
public:
    explicit PlatformConfig(bool trusted = true, const std::string& systemVersion = "12.0");
    const fs::path& path() const { return file_; }

private:
    mltest::TempDir dir_;
    fs::path file_;
};

class CopyProcess {
public:
    CopyProcess(const std::vector<std::string>& args, const PlatformConfig* config);
    ~CopyProcess();
    pid_t pid() const { return pid_; }
    // Reads output until `text` appears on standard output (true) or the
    // process ends or the time is up (false).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the end and collects the rest of the output.
    int wait();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    int status_ = -1;
};

// One finished run.
mltest::CommandResult runCopy(const std::vector<std::string>& args, const PlatformConfig* config);

}  // namespace mlcopytest
