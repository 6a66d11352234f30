#pragma once
// Shared test support: temporary folders, running commands, loop-device volumes.
// Every fixture cleans up after itself and uses unique names so that tests can
// run in parallel.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mltest {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "mltest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct CommandResult {
    int status = -1;  // exit status, or 128+signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (no shell) and collects its output. Standard input is /dev/null
// unless `input` is given.
CommandResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input = {});
// Runs a command line through /bin/sh -c (test scripts only).
CommandResult sh(const std::string& script);

bool isRoot();
bool haveTool(const std::string& name);  // on PATH

void writeFile(const fs::path& p, const std::string& data);
std::string readFile(const fs::path& p);

// A file-system image on a loop device, optionally mounted. Needs root.
//   LoopVolume v("ext4", 64, "Label");  v.mount();  v.mountPoint() ...
class LoopVolume {
public:
    // fsType: ext2/ext3/ext4, xfs, btrfs, or "none" for a blank device.
    // sizeMiB: image size. label: empty for none.
    LoopVolume(const std::string& fsType, int sizeMiB, const std::string& label = {},
               const std::vector<std::string>& extraMkfsArgs = {});
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    // Mounts at a fresh folder (or `at`), read-only if asked. Throws on failure.
    void mount(bool readOnly = false, const fs::path& at = {});
    void unmount();
    void detach();  // unmounts if needed, then frees the loop device
    void attach();  // attaches the image again (new device name maybe)

    const fs::path& image() const { return image_; }
    const std::string& device() const { return device_; }  // "/dev/loopN"
    std::string bsdName() const;                           // "loopN"
    const fs::path& mountPoint() const { return mountPoint_; }
    bool mounted() const { return !mountPoint_.empty(); }
    const std::string& fsType() const { return fsType_; }
    std::string uuid() const;  // blkid's UUID

private:
    TempDir dir_;
    std::string fsType_;
    fs::path image_;
    std::string device_;
    fs::path mountPoint_;
    bool ownMountPoint_ = false;
};

// Removes the partitions that `partx -a` added to a loop device. A partition
// that a concurrent probe holds open refuses to go, and one left behind would
// show up as a child of whatever image the device holds next; so it tries
// until all are gone.
void removeLoopPartitions(const std::string& device);

// A disk image with a GPT partition table on a loop device, its partitions
// added with `partx -a`, each with a file system of its own. Needs root.
//   PartitionedLoop d({{"ext4", 40, "One"}, {"xfs", 300, ""}});  d.mount(1);
class PartitionedLoop {
public:
    struct Part {
        std::string fsType;  // as LoopVolume; "none" for a blank partition
        int sizeMiB;
        std::string label;
    };
    explicit PartitionedLoop(const std::vector<Part>& parts);
    ~PartitionedLoop();
    PartitionedLoop(const PartitionedLoop&) = delete;
    PartitionedLoop& operator=(const PartitionedLoop&) = delete;

    const fs::path& image() const { return image_; }
    const std::string& device() const { return device_; }  // "/dev/loopN"
    std::string bsdName() const;                           // "loopN"
    std::string partitionDevice(int n) const;              // "/dev/loopNpM", n from 1
    std::string partitionBsdName(int n) const;             // "loopNpM"
    void mount(int n, bool readOnly = false);
    void unmount(int n);
    fs::path mountPoint(int n) const;  // empty when not mounted

private:
    TempDir dir_;
    fs::path image_;
    std::string device_;
    std::vector<fs::path> mounts_;
};

// The per-mount options of the topmost mount at `mountPoint`, "" when none.
std::string mountOptions(const fs::path& mountPoint);

// A test that gives itself a private mount namespace gets a copy of every
// mount of the machine at that moment, loop-device volumes of other tests
// running in parallel among them. Those copies hold the devices busy after the
// other test has unmounted them (its mkfs or dd then fails with EBUSY), so a
// namespace lets them go first: the shell text below for scripts run under
// `unshare --mount`, the function for a process that unshared itself.
const char* releaseLoopMountsShell();
void releaseLoopMountsInThisNamespace();

}  // namespace mltest

// Skips the current GoogleTest test unless running as root with loop devices.
#define ML_REQUIRE_ROOT()                                      \
    do {                                                       \
        if (!::mltest::isRoot()) GTEST_SKIP() << "needs root"; \
    } while (0)
