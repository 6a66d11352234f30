#pragma once
// Running MLCopy from the tests: each run in its own process group (so that
// the test program is the parent the engine checks), under a private platform
// configuration that names the test program as a trusted parent.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace mlcopytest {

namespace fs = std::filesystem;

fs::path mlcopyPath();

// Writes a platform configuration of these entries to `file`; `trusted` adds
// the test program itself as a trusted parent, so that the copy engine accepts
// it (or a process it started) as the application that started it.
void writePlatformConfig(const fs::path& file, platform::plist::Dict entries, bool trusted = true);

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
    // `environment`: "NAME=value" entries that replace the ones the run gets otherwise.
    CopyProcess(const std::vector<std::string>& args, const PlatformConfig* config,
                const std::vector<std::string>& environment = {});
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

// The "Copied" summary line's item count, -1 when there is none.
long copiedItems(const std::string& out);

// Two mounted volumes (small ext4 ones unless told otherwise) and a trusted
// configuration to copy with.
struct VolumePair {
    mltest::LoopVolume src;
    mltest::LoopVolume dst;
    PlatformConfig cfg;
    VolumePair(const std::string& srcFs = "ext4", int srcMiB = 48, const std::string& dstFs = "ext4", int dstMiB = 48,
               const std::vector<std::string>& dstMkfsArgs = {})
        : src(srcFs, srcMiB, "Source"), dst(dstFs, dstMiB, "Target", dstMkfsArgs) {
        src.mount();
        dst.mount();
    }
    std::vector<std::string> args(std::vector<std::string> options) const {
        options.push_back(src.mountPoint().string());
        options.push_back(dst.mountPoint().string());
        return options;
    }
    // A run with progress and deletion in the given copy mode.
    mltest::CommandResult copy(const std::string& mode) {
        return runCopy({"-p", "-x", "-c", mode, src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    }
};

}  // namespace mlcopytest
