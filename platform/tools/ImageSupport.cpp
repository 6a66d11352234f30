/*
 * Builds and runs the outside commands that make file systems, and finds, makes and releases the
 * loop devices of image files. Commands are argument vectors, not shell lines, so a label with
 * spaces stays one argument. mkfsCommands only composes its commands; runSteps runs such a list
 * and stops at the first failure. Loop devices go by their bare name, such as "loop3", and
 * loopForImage tells its caller whether detachLoop is due afterwards. After a device has changed,
 * settle waits for the disk layer to notice.
 */
#include "platform/tools/ImageSupport.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Task.h"
#include "platform/base/Posix.h"

namespace fs = std::filesystem;

namespace platform::tools {

// The force flags overwrite whatever file system the device holds, so callers check first. For
// ext4 on /dev/loop3 with label "Data" and no UUID the result is one command: mkfs.ext4 -F -q -L
// Data /dev/loop3.
std::optional<std::vector<std::vector<std::string>>> mkfsCommands(const std::string& family, const std::string& device,
                                                                  const std::string& label, const std::string& uuid) {
    if (family == "ext2" || family == "ext3" || family == "ext4") {
        std::vector<std::string> a{"mkfs." + family, "-F", "-q", "-L", label};
        if (!uuid.empty()) a.insert(a.end(), {"-U", uuid});
        a.push_back(device);
        return std::vector<std::vector<std::string>>{a};
    }
    if (family == "xfs") {
        std::vector<std::string> a{"mkfs.xfs", "-f", "-q", "-L", label};
        if (!uuid.empty()) a.insert(a.end(), {"-m", "uuid=" + uuid});
        a.push_back(device);
        return std::vector<std::vector<std::string>>{a};
    }
    if (family == "btrfs") {
        // mkfs.btrfs refuses a UUID that a device (this one) already carries, so
        // the old UUID is given back afterwards, and the kernel learns the new
        // file system before it is mounted.
        std::vector<std::vector<std::string>> c{{"mkfs.btrfs", "-f", "-q", "-L", label, device}};
        if (!uuid.empty()) c.push_back({"btrfstune", "-f", "-U", uuid, device});
        c.push_back({"btrfs", "device", "scan", device});
        return c;
    }
    return std::nullopt;
}

size_t labelLimit(const std::string& family) {
    if (family == "xfs") return 12;
    if (family == "btrfs") return 255;
    return 16;  // ext2/3/4
}

// The first element is the program, so argv must not be empty. A program that could not be run
// gives the system's reason, one that ran and failed gives its error output.
std::optional<std::string> runStep(const std::vector<std::string>& argv) {
    platform::Task t(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto r = t.run();
    if (r && r->status.succeeded()) return std::nullopt;
    std::string why = r ? r->err : r.error().localizedDescription;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return argv.front() + " failed" + (why.empty() ? "" : ": " + why);
}

// Later steps build on earlier ones, so nothing runs after a failure.
std::optional<std::string> runSteps(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& s : steps)
        if (auto why = runStep(s)) return why;
    return std::nullopt;
}

// The extension alone decides; the disk is not looked at.
fs::path imageDataFile(const fs::path& image) {
    if (image.extension() == ".sparsebundle") return image / "image";
    return image;
}

bool isSquashfs(const fs::path& file) {
    char magic[4] = {};
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    // A file shorter than four bytes is no squashfs, and neither is one that cannot be opened.
    return got == 4 && std::memcmp(magic, "hsqs", 4) == 0;
}

std::optional<std::string> loopOf(const fs::path& file) {
    std::error_code ec;
    // The kernel lists the resolved path of a backing file, so links and relative parts have to be
    // resolved before comparing.
    auto canonical = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string n = e.path().filename();
        if (!n.starts_with("loop")) continue;
        auto backing = platform::readFile(e.path() / "loop/backing_file");
        // A loop device that is not in use has no backing file and is passed over.
        if (!backing) continue;
        if (backing->substr(0, backing->find('\n')) == canonical.string()) return n;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> attachLoop(const fs::path& file, bool readOnly) {
    // losetup takes the free device under its lock, so that parallel attaches
    // never share one.
    std::vector<std::string> argv{"--find", "--show"};
    if (readOnly) argv.push_back("--read-only");
    argv.push_back(file.string());
    platform::Task t("losetup", argv);
    auto r = t.run();
    if (!r || !r->status.succeeded()) {
        std::string why = r ? r->err : r.error().localizedDescription;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return std::unexpected("losetup failed: " + why);
    }
    std::string dev = r->out;
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    if (!dev.starts_with("/dev/loop")) return std::unexpected("losetup answered " + dev);
    // Drops "/dev/": "/dev/loop7" becomes "loop7".
    return dev.substr(5);
}

bool detachLoop(const std::string& bsdName) {
    platform::UniqueFd fd(::open(("/dev/" + bsdName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::ioctl(fd.get(), LOOP_CLR_FD, 0) == 0;  // the descriptor closes keeping errno
}

std::expected<ImageLoop, std::string> loopForImage(const std::filesystem::path& file, bool readOnly) {
    // A loop device already there is used as it is: readOnly counts only for a new one. It was not
    // made here, so the caller must not detach it.
    if (auto present = loopOf(file)) return ImageLoop{*present, false};
    auto made = attachLoop(file, readOnly);
    if (!made) return std::unexpected(made.error());
    return ImageLoop{*made, true};
}

std::optional<disks::Disk> settle(const std::string& bsdName) {
    std::optional<disks::Disk> d;
    // A hundred rounds of 20 ms make the two seconds. A device that shows a file system ends the
    // wait at once.
    for (int i = 0; i < 100; ++i) {
        d = disks::byBSDName(bsdName);
        if (d && !d->description.getString(disks::kDAVolumeKind).empty()) return d;
        ::usleep(20000);
    }
    return d;
}

std::string newUUID() {
    // The kernel hands out a new UUID on each read, in lower case with a line end. If it cannot be
    // read the result is empty.
    std::string u = platform::readFile("/proc/sys/kernel/random/uuid").value_or(std::string());
    u = u.substr(0, u.find('\n'));
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return u;
}

}  // namespace platform::tools
