/*
 * Runs external tools and builds temporary folders, files and loop devices for tests. Nearly
 * everything goes through run(), which collects a child's output and status; check() turns a bad
 * status into an exception where a later step depends on the tool. The loop classes set up in the
 * order image, device, mount and take down in reverse, and clean-up steps ignore tool failures so
 * that the remaining ones still happen.
 */
#include "tests/support/TestSupport.h"

#include "platform/base/Posix.h"
#include "platform/disks/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Handed to each child, so changes a test makes with setenv reach the tools it runs.
extern char** environ;

namespace mltest {

// An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, which is why the name is
// copied into a writable buffer with its own final zero.
TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Serves all three streams in one poll loop: a child blocked on a full pipe would otherwise wait
// for us while we wait for it. The loop lasts until both outputs are closed, so a background
// process that keeps one open also keeps this call waiting.
CommandResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
    // Both ends of each pipe close themselves, on every way out.
    platform::UniqueFd inPipe[2], outPipe[2], errPipe[2];
    for (platform::UniqueFd* pipe : {inPipe, outPipe, errPipe}) {
        int ends[2];
        // Close-on-exec keeps the spare pipe ends out of the child; the copies made by dup2 do not
        // carry the flag. A child holding the write end of its own input would never see it end.
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pipe[0].reset(ends[0]);
        pipe[1].reset(ends[1]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
        posix_spawn_file_actions_adddup2(&fa, inPipe[0].get(), 0);
    } else {
        // Without input the child reads an immediate end of file, not the terminal of the test
        // run.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outPipe[1].get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1].get(), 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here too: while this process holds a write end, reading the
    // output never reaches its end.
    inPipe[0].reset();
    outPipe[1].reset();
    errPipe[1].reset();
    CommandResult r;
    // posix_spawnp returns the error number itself. Status 127 is also what a shell gives for a
    // command it cannot find.
    if (rc != 0) {
        r.status = 127;
        r.err = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    std::string pending = input.value_or("");
    size_t written = 0;
    if (!input || pending.empty())
        inPipe[1].reset();
    else
        fcntl(inPipe[1].get(), F_SETFL, O_NONBLOCK);
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd p[3];
        int n = 0;
        // Positions in p, or -1 for a stream left out. With stdout closed and the other two open,
        // ie is 0 and ii is 1.
        int io = -1, ie = -1, ii = -1;
        if (outOpen) {
            io = n;
            p[n++] = {outPipe[0].get(), POLLIN, 0};
        }
        if (errOpen) {
            ie = n;
            p[n++] = {errPipe[0].get(), POLLIN, 0};
        }
        if (inPipe[1]) {
            ii = n;
            p[n++] = {inPipe[1].get(), POLLOUT, 0};
        }
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            // A hang-up is read as well, since data may still be in the pipe; only a read of 0 or
            // a real error closes the stream.
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                into.append(buf, k);
            else if (k == 0 || errno != EINTR)
                open = false;
        };
        drain(io, outPipe[0].get(), r.out, outOpen);
        drain(ie, errPipe[0].get(), r.err, errOpen);
        if (ii >= 0 && (p[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(inPipe[1].get(), pending.data() + written, pending.size() - written);
            if (k > 0) written += k;
            if (k < 0 && errno != EAGAIN && errno != EINTR) written = pending.size();
            if (written >= pending.size()) inPipe[1].reset();
        }
    }
    inPipe[1].reset();
    outPipe[0].reset();
    errPipe[0].reset();
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

CommandResult sh(const std::string& script) { return run({"/bin/sh", "-c", script}); }

bool isRoot() { return geteuid() == 0; }

// Asks the shell, so its built-in commands count as found too. The name must not contain a single
// quote, which would end the quoting.
bool haveTool(const std::string& name) { return sh("command -v '" + name + "' >/dev/null 2>&1").status == 0; }

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f << data;
}

// A file that cannot be read gives the same empty string as an empty one.
std::string readFile(const fs::path& p) { return platform::readFile(p).value_or(std::string()); }

static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Adds both outputs to the message, as some tools explain a failure on standard output.
static void check(const CommandResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
}

// Formats the image file before a device is attached to it. The type "none" leaves it blank; -F
// and -f make the mkfs tools go ahead without asking. The extra arguments come before the image
// path, after the options set here.
LoopVolume::LoopVolume(const std::string& fsType, int sizeMiB, const std::string& label,
                       const std::vector<std::string>& extra)
    : dir_("mlloop"), fsType_(fsType) {
    image_ = dir_.path() / "volume.img";
    check(run({"truncate", "-s", std::to_string(sizeMiB) + "M", image_.string()}), "truncate");
    if (fsType != "none") {
        std::vector<std::string> argv{"mkfs." + fsType};
        if (fsType.rfind("ext", 0) == 0) {
            argv.push_back("-q");
            argv.push_back("-F");
            if (!label.empty()) {
                argv.push_back("-L");
                argv.push_back(label);
            }
        } else if (fsType == "xfs") {
            argv.push_back("-q");
            argv.push_back("-f");
            if (!label.empty()) {
                argv.push_back("-L");
                argv.push_back(label);
            }
        } else if (fsType == "btrfs") {
            argv.push_back("-q");
            argv.push_back("-f");
            if (!label.empty()) {
                argv.push_back("-L");
                argv.push_back(label);
            }
        } else if (!label.empty()) {
            argv.push_back("-L");
            argv.push_back(label);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(image_.string());
        check(run(argv), "mkfs." + fsType);
    }
    attach();
}

// detach() can throw, as run() does when it gets no pipe, and an exception must not leave a
// destructor.
LoopVolume::~LoopVolume() {
    try {
        detach();
    } catch (...) {}
}

// Does nothing when attached. losetup picks a free device and prints its path, whose newline has
// to go before the path is used. After a detach() the next device may be a different one.
void LoopVolume::attach() {
    if (!device_.empty()) return;
    auto r = run({"losetup", "--find", "--show", image_.string()});
    check(r, "losetup");
    device_ = trim(r.out);
}

std::string LoopVolume::bsdName() const { return fs::path(device_).filename().string(); }

// A volume that is mounted stays where it is, even if another place is asked for. mountPoint_ is
// set only after mount succeeded, so a failure leaves the object unmounted.
void LoopVolume::mount(bool readOnly, const fs::path& at) {
    if (mounted()) return;
    fs::path mp = at;
    if (mp.empty()) {
        mp = dir_.path() / "mnt";
        fs::create_directories(mp);
        ownMountPoint_ = true;
    }
    std::vector<std::string> argv{"mount"};
    if (readOnly) argv.push_back("-r");
    argv.push_back(device_);
    argv.push_back(mp.string());
    check(run(argv), "mount");
    mountPoint_ = mp;
}

void LoopVolume::unmount() {
    if (!mounted()) return;
    auto r = run({"umount", mountPoint_.string()});
    // A busy mount is detached lazily: it leaves the tree now and ends when its last user does.
    if (r.status != 0) run({"umount", "-l", mountPoint_.string()});
    mountPoint_.clear();
}

// Unmounts first, because a mounted file system keeps the loop device in use.
void LoopVolume::detach() {
    unmount();
    if (device_.empty()) return;
    run({"losetup", "-d", device_});
    device_.clear();
}

// -p makes blkid read the device itself, so a cached value from an earlier volume on the same loop
// device cannot appear.
std::string LoopVolume::uuid() const {
    auto r = run({"blkid", "-p", "-s", "UUID", "-o", "value", device_});
    return trim(r.out);
}

PartitionedLoop::PartitionedLoop(const std::vector<Part>& parts) : dir_("mlpart") {
    image_ = dir_.path() / "disk.img";
    // The 2 MiB leave room for the partition tables at both ends. Parts of 16 and 32 give a 50 MiB
    // image and the lines ",16M,L" and ",32M,L".
    int total = 2;
    std::string script = "label: gpt\n";
    for (auto& p : parts) {
        total += p.sizeMiB;
        script += ",";
        script += std::to_string(p.sizeMiB) + "M,L\n";
    }
    check(run({"truncate", "-s", std::to_string(total) + "M", image_.string()}), "truncate");
    check(run({"sfdisk", "-q", image_.string()}, script), "sfdisk");
    auto r = run({"losetup", "--find", "--show", image_.string()});
    check(r, "losetup");
    device_ = trim(r.out);
    mounts_.resize(parts.size());
    // The destructor does not run when a constructor throws, so the device is released by hand
    // below.
    try {
        check(run({"partx", "-a", device_}), "partx");
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string dev = partitionDevice(static_cast<int>(i + 1));
            // The device node can appear a little after partx returns; this waits up to 100 steps
            // of 10 ms, one second.
            for (int k = 0; k < 100 && !fs::exists(dev); ++k) usleep(10000);
            const auto& p = parts[i];
            if (p.fsType == "none") continue;
            std::vector<std::string> argv{"mkfs." + p.fsType};
            if (p.fsType.rfind("ext", 0) == 0)
                argv.insert(argv.end(), {"-q", "-F"});
            else
                argv.insert(argv.end(), {"-q", "-f"});
            if (!p.label.empty()) argv.insert(argv.end(), {"-L", p.label});
            argv.push_back(dev);
            check(run(argv), "mkfs." + p.fsType);
        }
    } catch (...) {
        run({"partx", "-d", device_});
        run({"losetup", "-d", device_});
        throw;
    }
}

// For "/dev/loop3" it repeats partx until /sys/block/loop3 has no entry starting with "loop3p", up
// to 50 times with 100 ms between. A folder that cannot be read counts as having none left.
void removeLoopPartitions(const std::string& device) {
    std::string name = device.substr(device.rfind('/') + 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        run({"partx", "-d", device});
        bool left = false;
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/sys/block/" + name, ec))
            left = left || e.path().filename().string().rfind(name + "p", 0) == 0;
        if (!left) return;
        usleep(100000);
    }
}

PartitionedLoop::~PartitionedLoop() {
    for (size_t i = 0; i < mounts_.size(); ++i) unmount(static_cast<int>(i + 1));
    // A partition stays busy for a moment after its unmount; one left behind
    // would reappear under the next user of this loop device.
    std::string sys = "/sys/class/block/" + bsdName() + "/" + bsdName() + "p";
    // Tries again every 20 ms for about two seconds, looking after each delpart whether the
    // partition is really gone.
    for (int k = 0; k < 100; ++k) {
        bool left = false;
        for (size_t i = 0; i < mounts_.size(); ++i)
            if (fs::exists(sys + std::to_string(i + 1))) {
                run({"delpart", device_, std::to_string(i + 1)});
                left = left || fs::exists(sys + std::to_string(i + 1));
            }
        if (!left) break;
        usleep(20000);
    }
    run({"losetup", "-d", device_});
}

std::string PartitionedLoop::bsdName() const { return fs::path(device_).filename().string(); }
// Partitions count from 1: number 2 of "/dev/loop3" is "/dev/loop3p2".
std::string PartitionedLoop::partitionDevice(int n) const { return device_ + "p" + std::to_string(n); }
std::string PartitionedLoop::partitionBsdName(int n) const { return bsdName() + "p" + std::to_string(n); }

// n starts at 1, and at() throws for a number without a partition. Mounting a mounted partition
// again changes nothing.
void PartitionedLoop::mount(int n, bool readOnly) {
    if (!mounts_.at(n - 1).empty()) return;
    fs::path mp = dir_.path() / ("mnt" + std::to_string(n));
    fs::create_directories(mp);
    std::vector<std::string> argv{"mount"};
    if (readOnly) argv.push_back("-r");
    argv.push_back(partitionDevice(n));
    argv.push_back(mp.string());
    check(run(argv), "mount");
    mounts_[n - 1] = mp;
}

void PartitionedLoop::unmount(int n) {
    auto& mp = mounts_.at(n - 1);
    if (mp.empty()) return;
    if (run({"umount", mp.string()}).status != 0) run({"umount", "-l", mp.string()});
    mp.clear();
}

fs::path PartitionedLoop::mountPoint(int n) const { return mounts_.at(n - 1); }

// In mountinfo the part after " - " holds type and source, and field 5 is the mount point, with
// blanks, tabs and backslashes written in octal. The backslash is decoded last, so that its result
// is not taken for another escape. Failures are swallowed, so a shell under set -e goes on.
const char* releaseLoopMountsShell() {
    return R"SH(
awk '{ split($0, h, " - "); split(h[2], t, " ");
       if (t[2] ~ /^\/dev\/loop/ && $5 != "/") { m = $5; gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m);
         gsub(/\\134/, "\\", m); print m } }' /proc/self/mountinfo | sort -r |
while IFS= read -r m; do umount -l -- "$m" 2>/dev/null || :; done
)SH";
}

// The last match wins, since a mount laid over another at the same place comes later in the table.
// Empty when nothing is mounted there.
std::string mountOptions(const fs::path& mountPoint) {
    std::string found;
    for (const auto& e : platform::disks::readMountInfo())
        if (fs::path(e.mountPoint) == mountPoint) found = e.mountOptions;
    return found;
}

// Does the work of the shell text above for the calling process. The targets are collected first,
// as each unmount changes the table.
void releaseLoopMountsInThisNamespace() {
    std::vector<std::string> targets;
    for (const auto& e : platform::disks::readMountInfo())
        if (e.source.rfind("/dev/loop", 0) == 0 && e.mountPoint != "/") targets.push_back(e.mountPoint);
    // Descending order puts "/mnt/a/b" before "/mnt/a", so inner mounts go before the ones that
    // hold them.
    std::sort(targets.rbegin(), targets.rend());
    for (const auto& t : targets) ::umount2(t.c_str(), MNT_DETACH);
}

}  // namespace mltest
