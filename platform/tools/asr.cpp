// asr: restores disk images onto volumes and replicates volume groups.
//   restore --source IMAGE --target DEVICE|MOUNTPOINT --erase [--noprompt] [--noverify]
//        A raw image (one ext2/3/4 or xfs file system in a file) is
//        copied block by block onto the target device, flushed, grown to the
//        device and given the target's old UUID and name, so that whatever
//        knows the target still finds it. A read-only (squashfs) image, and a
//        btrfs one (which the kernel does not always let grow in place), is
//        restored file by file onto a new file system of the target's family.
//        The target is mounted again where it was. Prints asr's readable
//        progress (one "....N" per tenth):
//          Validating target...done
//          Validating source...done
//          Erasing target device /dev/DEVICE...done
//          Validating sizes...done
//          Restoring  ....10....20....30 ... ....100
//          Restored target device is /dev/DEVICE.
//          Remounting target volume...done
//   replicate --source DEVICE --target DEVICE --erase [--noprompt]
//        Copies the system and data volumes of the source's volume group onto
//        the target, which becomes (or already is) the system volume of a
//        volume group of its own; a data volume is added to the fixture beside
//        it when it has none. Volume groups exist only on fixture disks.
//        Prints one tab-separated record a line: "XSTA\tstart", "DVSZ\tSYSTEM\tDATA"
//        (bytes), then per volume "PSTT", "PINF\tPERCENT"... and "PSTP".
//   imagescan --source IMAGE
//        Checks that the image holds a file system a restore can use and
//        records its checksum, which a later restore verifies.
// Every failure is a line on standard error and exit status 1.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Config.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"
#include "platform/base/UniqueFd.h"
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"
#include "platform/tools/ImageSupport.h"
#include "platform/tools/Tool.h"

namespace {
namespace disks = platform::disks;
namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace platform::tools;

// Set on the image file by imagescan and compared by restore.
constexpr const char* kChecksumAttribute = "user.com.fennik.asr.checksum";

// Standard output is flushed first so that the progress printed so far comes before the error when
// both go to the same place. The result is the exit status, so callers can return it directly.
int fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "asr: %s\n", text.c_str());
    return 1;
}

void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    // Progress pieces carry no line end, and output to a pipe is buffered, so without the flush a
    // reading program would see them late.
    std::fflush(stdout);
}

// A failure in the middle of a progress line ends that line first.
int failAfterLine(const std::string& text) {
    say("\n");
    return fail(text);
}

struct Options {
    // Left unset when the option is absent, which the verbs test to print their usage.
    std::optional<std::string> source, target;
    bool erase = false, noverify = false;
};

// One parser serves the three verbs; each then checks for the options it needs. The no-prompt and
// puppet-strings options are accepted and change nothing.
std::expected<Options, std::string> parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (a.starts_with("--")) a.erase(0, 1);  // asr takes both -source and --source
        // An option that needs a value but comes last falls through to the error: "--erase
        // --source" gives "unexpected argument --source". The text after such an option is taken
        // as its value whatever it looks like.
        bool hasValue = i + 1 < args.size();
        if (a == "-source" && hasValue)
            o.source = args[++i];
        else if (a == "-target" && hasValue)
            o.target = args[++i];
        else if (a == "-erase")
            o.erase = true;
        else if (a == "-noverify")
            o.noverify = true;
        else if (a == "-noprompt" || a == "-puppetstrings")
            continue;
        else
            return std::unexpected("unexpected argument " + args[i]);
    }
    return o;
}

// A disk named by its device ("/dev/loop3", "loop3") or its mount point.
std::optional<disks::Disk> resolveDisk(const std::string& what) {
    // Tested before the plain slash, since a device path starts with one too.
    if (what.starts_with("/dev/")) return disks::byBSDName(what.substr(5));
    if (what.starts_with("/")) {
        // Trailing slashes are dropped for the comparison, so "/mnt/backup//" becomes
        // "/mnt/backup"; a lone "/" stays.
        std::string p = what;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return disks::byMountPath(p);
    }
    return disks::byBSDName(what);
}

// "....10....20" as a job passes each tenth of its work.
class TenthsPrinter {
public:
    // Prints the tenths passed since the last call, so one big step still gives a full row: a
    // first call with 26 of 50 makes tenth 5 and prints "....10....20....30....40....50". A total
    // of 0 counts as finished, and nothing is printed beyond 100.
    void advance(uint64_t done, uint64_t total) {
        int tenth = total == 0 ? 10 : static_cast<int>(done * 10 / total);
        while (printed_ < tenth && printed_ < 10) say("...." + std::to_string(++printed_ * 10));
    }
    // Fills in the tenths still missing, which matters for empty input, where advance was never
    // called, and ends the line.
    void finish() { advance(1, 1), say("\n"); }

private:
    // Counts the tenths already printed; it never goes back, so no tenth appears twice.
    int printed_ = 0;
};

std::string hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // High half first: the byte 0x3f gives "3f".
    for (unsigned i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

// SHA-256 of a file, reported through `progress`.
std::expected<std::string, std::string> checksum(const fs::path& file,
                                                 const std::function<void(uint64_t, uint64_t)>& progress) {
    // The file is read in pieces of 1 MiB, so its size does not matter for memory. Progress is
    // measured against the size found at the start, and an empty file gives no progress call.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(file.string() + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(fd.get(), &st);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    ssize_t n;
    while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0) {
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
        progress(done, static_cast<uint64_t>(st.st_size));
    }
    // Saved at once, because closing the file and the calls below may change errno before the
    // message is made.
    int err = errno;
    fd.reset();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    // A read error is reported only here, after the digest context has been freed, so both ways
    // out release it.
    if (n < 0) return std::unexpected(file.string() + ": " + std::strerror(err));
    return hex(md, len);
}

std::optional<std::string> recordedChecksum(const fs::path& file) {
    char buf[128];
    ssize_t n = ::getxattr(file.c_str(), kChecksumAttribute, buf, sizeof buf);
    // An image that was never scanned, a file system without such attributes and an empty value
    // are alike: there is no record, and restore then skips the comparison.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The file-system family of an image file: "squashfs", a family blkid names, or "".
std::string imageFamily(const fs::path& file) {
    // Squashfs is told by its first bytes without running a program. For the rest blkid probes the
    // file itself; when it fails the answer is empty, which restorableFamily refuses.
    if (isSquashfs(file)) return "squashfs";
    platform::Task t("blkid", {"-p", "-s", "TYPE", "-o", "value", file.string()});
    auto r = t.run();
    if (!r || !r->status.succeeded()) return {};
    std::string type = r->out;
    while (!type.empty() && type.back() == '\n') type.pop_back();
    return type;
}

// The families restore can take: squashfs and btrfs are copied file by file, the others block by
// block.
bool restorableFamily(const std::string& f) {
    return f == "squashfs" || f == "ext2" || f == "ext3" || f == "ext4" || f == "xfs" || f == "btrfs";
}

// The file of an image that a restore can use, and its family.
std::expected<std::pair<fs::path, std::string>, std::string> sourceImage(const std::string& source) {
    // From here on a ".sparsebundle" folder stands for the file inside it, so the mount test, the
    // checksum and the copy deal with the same file. Messages keep the name the user gave.
    fs::path image = imageDataFile(source);
    std::error_code ec;
    if (!fs::is_regular_file(image, ec)) return std::unexpected("Could not find the source image " + source);
    std::string family = imageFamily(image);
    if (!restorableFamily(family))
        return std::unexpected(source + " holds no file system that can be restored" +
                               (family.empty() ? "" : " (" + family + ")"));
    return std::pair{image, family};
}

uint64_t deviceSize(const std::string& devicePath) {
    platform::UniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC));
    // A device that cannot be opened or measured counts as 0 bytes, which restoreVerb then reports
    // as too small for the image.
    if (!fd) return 0;
    uint64_t size = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) size = 0;
    return size;
}

// --- Copying trees (file-level restore and replication) ---

// Bytes of the regular files under `root`, not crossing into other file systems.
uint64_t treeBytes(const fs::path& root) {
    // The root's device number marks the file system to stay in. An unreadable root gives 0.
    struct stat rs {};
    if (::lstat(root.c_str(), &rs) != 0) return 0;
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // An entry that has vanished or cannot be looked at is left out of the sum instead of
        // ending it. Links are not followed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // A folder on another device is a mount point. It is not entered here, and TreeCopier does
        // not enter it either, so the sum matches what will be copied.
        if (S_ISDIR(st.st_mode) && st.st_dev != rs.st_dev) it.disable_recursion_pending();
        // A file with several names is counted once for each, the same way TreeCopier adds up its
        // progress.
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// Copies one tree with owners, modes, attributes, times and hard links. The byte count and the
// table of links run on through the whole copy, so each tree gets a copier of its own. The first
// failure ends the work and comes back as text; what was copied until then stays.
class TreeCopier {
public:
    TreeCopier(uint64_t total, std::function<void(uint64_t, uint64_t)> progress)
        : total_(total), progress_(std::move(progress)) {}

    // The folder `to` must exist and hold none of the names to be copied, as an entry that is
    // already there makes its step fail.
    std::optional<std::string> copy(const fs::path& from, const fs::path& to) {
        struct stat rs {};
        if (::lstat(from.c_str(), &rs) != 0) return from.string() + ": " + std::strerror(errno);
        // Set before the descent, because copyItem compares each folder with it.
        rootDevice_ = rs.st_dev;
        if (auto why = copyChildren(from, to)) return why;
        // The root's own metadata comes after its contents, since adding entries changes a
        // folder's modification time.
        return metadata(from, to, rs);
    }

private:
    std::optional<std::string> copyChildren(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
            if (auto why = copyItem(it->path(), to / it->path().filename())) return why;
        }
        // An error also ends the loop, because the iterator then equals the end, so ec has to be
        // looked at here to tell a failure from a finished folder.
        if (ec) return from.string() + ": " + ec.message();
        return std::nullopt;
    }

    std::optional<std::string> copyItem(const fs::path& from, const fs::path& to) {
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) return from.string() + ": " + std::strerror(errno);
        // Reads errno when called, so it has to be used right after the call that failed.
        auto err = [&](const fs::path& p) {
            return std::optional<std::string>(p.string() + ": " + std::strerror(errno));
        };
        if (S_ISDIR(st.st_mode)) {
            // Mode 0700 lets the copy write into the folder whatever the source's mode is. The
            // real mode follows in metadata(), after the contents are in.
            if (::mkdir(to.c_str(), 0700) != 0) return err(to);
            // A folder on another file system is made but stays empty, as treeBytes did not count
            // its contents.
            if (st.st_dev == rootDevice_)
                if (auto why = copyChildren(from, to)) return why;
        } else if (S_ISREG(st.st_mode)) {
            // Hard links are rebuilt: the first name met is copied, later ones are linked to that
            // copy. A file of 10 bytes with two names is 20 bytes in the total and adds 10 twice
            // here, so the progress still ends at 100 percent.
            if (st.st_nlink > 1) {
                auto key = std::make_pair(st.st_dev, st.st_ino);
                if (auto it = links_.find(key); it != links_.end()) {
                    if (::link(it->second.c_str(), to.c_str()) != 0) return err(to);
                    // Counted as the sizes were: once per name.
                    done_ += static_cast<uint64_t>(st.st_size);
                    progress_(done_, total_);
                    // No metadata is needed: the linked name shares the owner, mode and times
                    // already given to the first.
                    return std::nullopt;
                }
                links_[key] = to;
            }
            if (auto why = copyData(from, to)) return why;
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            // The link's text is copied as it stands, without asking whether it leads anywhere.
            auto target = fs::read_symlink(from, ec);
            if (ec) return from.string() + ": " + ec.message();
            if (::symlink(target.c_str(), to.c_str()) != 0) return err(to);
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
            // Only the type goes in here; the permission bits follow in metadata(). The device
            // number matters for character and block devices.
            if (::mknod(to.c_str(), st.st_mode & S_IFMT, st.st_rdev) != 0) return err(to);
        }
        return metadata(from, to, st);
    }

    std::optional<std::string> copyData(const fs::path& from, const fs::path& to) {
        // O_NOFOLLOW refuses a link that has taken the place of the regular file seen by lstat.
        platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in) return from.string() + ": " + std::strerror(errno);
        // O_EXCL refuses a name that is already there. With 0600 the contents stay private until
        // metadata() sets the final owner and mode.
        platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return to.string() + ": " + std::strerror(errno);
        std::optional<std::string> why;
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0) {
                why = from.string() + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            if (!platform::writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
                why = to.string() + ": " + std::strerror(errno);
                break;
            }
            done_ += static_cast<uint64_t>(n);
            progress_(done_, total_);
        }
        // Delayed write errors, such as a full disk, may show up only when the data is forced out,
        // so the copy does not count as done before this.
        if (!why && ::fsync(out.get()) != 0) why = to.string() + ": " + std::strerror(errno);
        in.reset();
        // Closing can fail as well, but an earlier reason is kept because it came first.
        if (!out.close() && !why) why = to.string() + ": " + std::strerror(errno);
        return why;
    }

    // Owner, then mode, extended attributes and times, as the file system allows.
    std::optional<std::string> metadata(const fs::path& from, const fs::path& to, const struct stat& st) {
        // The owner goes first, because changing it can clear the set-id bits that the chmod after
        // it puts in place. A link's owner is set on the link itself.
        if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) return to.string() + ": " + std::strerror(errno);
        // Links are skipped, as chmod would follow them and change the file they point to.
        if (!S_ISLNK(st.st_mode) && ::chmod(to.c_str(), st.st_mode & 07777) != 0)
            return to.string() + ": " + std::strerror(errno);
        std::vector<char> names(65536);
        ssize_t n = ::llistxattr(from.c_str(), names.data(), names.size());
        // The list holds names each ended by a zero byte, so a step is the name's length plus one:
        // for "user.a" and "user.b" the starts are 0 and 7, and 14 ends the loop. A source without
        // attributes, or one that cannot list them, skips it.
        for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
            const char* name = names.data() + at;
            // A scan's record is not carried over, so an image copied this way counts as not
            // scanned.
            if (std::strcmp(name, kChecksumAttribute) == 0) continue;
            std::vector<char> value(65536);
            ssize_t len = ::lgetxattr(from.c_str(), name, value.data(), value.size());
            // A target that does not know a kind of attribute, or does not permit it, loses that
            // attribute but not the file. Other errors end the copy.
            if (len >= 0 && ::lsetxattr(to.c_str(), name, value.data(), static_cast<size_t>(len), 0) != 0 &&
                errno != ENOTSUP && errno != EPERM)
                return to.string() + ": " + std::strerror(errno);
        }
        // The times are set after the data is written, which would otherwise leave the moment of
        // copying as the modification time. On a link they are set on the link itself.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return to.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }

    uint64_t total_, done_ = 0;
    std::function<void(uint64_t, uint64_t)> progress_;
    dev_t rootDevice_ = 0;
    // Where the first copy of a file with several names went. The key holds the device as well,
    // because inode numbers are unique only within one file system.
    std::map<std::pair<dev_t, ino_t>, fs::path> links_;
};

// Removes everything inside `root`, keeping `root` itself.
std::optional<std::string> emptyFolder(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Removes a link itself, not what it points to, so nothing outside the folder is reached
        // through one. The first failure ends the work.
        fs::remove_all(it->path(), ec);
        if (ec) return it->path().string() + ": " + ec.message();
    }
    if (ec) return root.string() + ": " + ec.message();
    return std::nullopt;
}

// --- restore ---

// Block by block from the image onto the device, flushed; progress in tenths.
std::optional<std::string> copyBlocks(const fs::path& image, const std::string& device) {
    platform::UniqueFd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return image.string() + ": " + std::strerror(errno);
    // Exclusive: the kernel refuses while anything has the device mounted.
    platform::UniqueFd out(::open(device.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
    if (!out) return device + ": " + std::strerror(errno);
    struct stat st {};
    ::fstat(in.get(), &st);
    // The caller has compared this size with the device, so the writes below stay within it.
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    TenthsPrinter tenths;
    say("Restoring  ");
    std::optional<std::string> why;
    std::vector<char> buf(4 << 20);
    uint64_t done = 0;
    while (done < total) {
        ssize_t n = ::pread(in.get(), buf.data(), buf.size(), static_cast<off_t>(done));
        // The loop runs only while bytes are due, so a read of 0 means that the image shrank
        // during the copy.
        if (n <= 0) {
            why = image.string() + ": " + (n < 0 ? std::strerror(errno) : "ended early");
            break;
        }
        // A write may take less than it was given. If 1 MiB of a 4 MiB piece goes through, off
        // moves by that much and the next write goes on from there, both in the buffer and on the
        // device.
        for (ssize_t off = 0; off < n;) {
            ssize_t w =
                ::pwrite(out.get(), buf.data() + off, static_cast<size_t>(n - off), static_cast<off_t>(done) + off);
            if (w < 0) {
                why = device + ": " + std::strerror(errno);
                break;
            }
            off += w;
        }
        // The break above leaves only the inner loop; this one stops the copy.
        if (why) break;
        done += static_cast<uint64_t>(n);
        tenths.advance(done, total);
    }
    // Without the flush, errors of the device could surface after the restore had been reported as
    // done.
    if (!why && ::fsync(out.get()) != 0) why = device + ": " + std::strerror(errno);
    in.reset();
    if (!out.close() && !why) why = device + ": " + std::strerror(errno);
    // Both ways end the progress line, so that the message after it starts on a new one; a failure
    // does not fill in the missing tenths.
    if (!why)
        tenths.finish();
    else
        say("\n");
    return why;
}

// Gives a block-restored file system the target's UUID and name and grows it
// to the device (the families that grow only while mounted grow after mounting).
std::optional<std::string> adoptIdentity(const std::string& family, const std::string& device, const std::string& uuid,
                                         std::string label) {
    // The limit counts bytes and the rest is cut: for xfs, with its 12, "Weekly Backup Disk"
    // becomes "Weekly Backu".
    if (label.size() > labelLimit(family)) label.resize(labelLimit(family));
    std::vector<std::vector<std::string>> steps;
    if (family == "ext2" || family == "ext3" || family == "ext4") {
        // A changed UUID and a resize both want a freshly checked file system;
        // e2fsck answers 1 when it corrected something, which runStep would take
        // as a failure, so it runs on its own.
        platform::Task check("e2fsck", {"-f", "-p", device});
        auto r = check.run();
        // A run ended by a signal has no exit code and counts as a failure, as does any code above
        // 1.
        if (!r || !r->status.exited || r->status.exitCode > 1)
            return "e2fsck failed: " + (r ? r->err : r.error().localizedDescription);
        // Without a size resize2fs fills the device, so a small image ends up using all of a
        // larger target.
        steps = {{"resize2fs", device}, {"tune2fs", "-U", uuid, "-L", label, device}};
    } else if (family == "xfs") {
        // For xfs_admin "--" means an empty label, so a target without a name also clears the one
        // that came with the image.
        steps = {{"xfs_admin", "-U", uuid, "-L", label.empty() ? "--" : label, device}};
    } else {
        // restoreVerb sends the other families down the file-by-file way, which does not come
        // through here.
        return family + " file systems cannot be restored";
    }
    return runSteps(steps);
}

std::optional<std::string> growMounted(const std::string& family, const std::string& mountPoint) {
    // The ext families were already grown by adoptIdentity, so only xfs has something left to do
    // once it is mounted.
    if (family == "xfs") return runStep({"xfs_growfs", mountPoint});
    return std::nullopt;
}

// An image of `family`, file by file, onto the (already made) file system of
// the target, of `targetFamily`: the one just made, not what the target's
// description said before (nothing, for a blank target).
std::optional<std::string> restoreFiles(const fs::path& image, const std::string& family, const disks::Disk& target,
                                        const std::string& targetFamily, const std::string& scratch) {
    // Asks for a read-only device, though one that is already attached is used as it is.
    // attachedHere keeps the cleanup below from detaching a loop device that was there before.
    auto held = loopForImage(image, true);
    if (!held) return held.error();
    const std::string loop = held->bsdName;
    const bool attachedHere = held->attachedHere;
    fs::path from = fs::path(scratch) / "source", to = fs::path(scratch) / "target";
    fs::create_directories(from);
    fs::create_directories(to);
    std::optional<std::string> why;
    // These record how far the setup got, so that the cleanup undoes just that much.
    bool fromMounted = false, toMounted = false;
    // The call answers 0 or an error number, which is why the success branch is the else.
    if (int err = disks::mountFileSystem("/dev/" + loop, from, family, true))
        why = "mount " + loop + ": " + std::strerror(err);
    else
        fromMounted = true;
    if (!why) {
        if (int err = disks::mountFileSystem(target.devicePath, to, targetFamily, false))
            why = "mount " + target.devicePath + ": " + std::strerror(err);
        else
            toMounted = true;
    }
    if (!why) {
        uint64_t total = treeBytes(from);
        struct statvfs sv {};
        // Compares the sum of the file sizes with the free space: 1000 free blocks of 4096 bytes
        // hold 4,096,000 bytes. If the space cannot be read, the copy goes ahead and a full target
        // shows as a write error.
        if (::statvfs(to.c_str(), &sv) == 0 && total > uint64_t(sv.f_bavail) * sv.f_frsize)
            why = "the target is too small to hold the image";
        if (!why) {
            say("Validating sizes...done\n");
            TenthsPrinter tenths;
            say("Restoring  ");
            // The copier hands the total back with each report, so the printer needs no state
            // beyond the tenths it has printed.
            TreeCopier copier(total, [&](uint64_t done, uint64_t all) { tenths.advance(done, all); });
            why = copier.copy(from, to);
            if (why)
                say("\n");
            else
                tenths.finish();
        }
    }
    // Runs after success and failure alike. The file systems have to go before the loop device,
    // because a mounted file system keeps its device in use.
    if (toMounted) ::umount2(to.c_str(), 0);
    if (fromMounted) ::umount2(from.c_str(), 0);
    if (attachedHere) detachLoop(loop);
    return why;
}

// The work falls into checks, erasing, copying and remounting. Until "Erasing target device" is
// printed nothing on the target has changed, so a failed check leaves it as it was. After that the
// old UUID, name and mount point, read beforehand, are what ties the new contents to the old
// volume.
int restoreVerb(const std::vector<std::string>& args) {
    auto o = parseOptions(args);
    if (!o) return fail("restore: " + o.error());
    if (!o->source || !o->target) return fail("Usage: asr restore --source IMAGE --target DEVICE --erase [--noprompt]");
    auto target = resolveDisk(*o->target);
    if (!target) return fail("Could not find the target " + *o->target);
    // Writing over a partitioned disk would destroy its volumes. A whole disk without partitions
    // may carry a file system itself and is accepted.
    if (target->whole && !target->children.empty())
        return fail(target->bsdName + " is a whole disk with partitions; restore onto one of its volumes");
    // Kept now, because the unmount below loses it. It stays empty for a target that was not
    // mounted.
    std::optional<std::string> mountPoint = target->mountPath();
    if (mountPoint && *mountPoint == "/") return fail(target->bsdName + " is the startup volume");
    if (!target->description.getBool(disks::kDAMediaWritable, true)) return fail(target->bsdName + " is not writable");
    say("Validating target...done\n");

    auto source = sourceImage(*o->source);
    if (!source) return fail(source.error());
    const auto& [image, family] = *source;
    std::error_code ec;
    // An image mounted with write access could change during the copy and give a broken file
    // system. Squashfs cannot be written, so it needs no such test, and a read-only mount of the
    // other families is accepted.
    if (family != "squashfs")
        if (auto loop = loopOf(image))
            if (auto d = disks::byBSDName(*loop); d && d->mounted()) {
                auto facts = disks::volumeFacts(*d->mountPath());
                if (facts && !facts->readOnly) return fail(*o->source + " is in use: it is mounted with write access");
            }
    // Compared only when a scan left a record and --noverify was not given. An image that was
    // never scanned goes on without the comparison.
    if (auto recorded = recordedChecksum(image); recorded && !o->noverify) {
        auto now = checksum(image, [](uint64_t, uint64_t) {});
        if (!now) return fail(now.error());
        if (*now != *recorded) return fail(*o->source + " is damaged: its checksum does not match its scan");
    }
    say("Validating source...done\n");
    // Asked for after the validation, so a call without --erase still reports a bad source or
    // target first.
    if (!o->erase) return fail("restore replaces everything on the target and needs --erase");
    const bool fileByFile = family == "squashfs" || family == "btrfs";
    if (!fileByFile) {
        // Checked before anything is touched: a raw image must fit the device whole.
        struct stat st {};
        ::stat(image.c_str(), &st);
        // Equal sizes are enough. The file-by-file way has no such test here, as its size check
        // needs both file systems mounted and happens in restoreFiles.
        uint64_t room = deviceSize(target->devicePath);
        if (room < static_cast<uint64_t>(st.st_size))
            return fail("the target (" + std::to_string(room) + " bytes) is too small for the image (" +
                        std::to_string(st.st_size) + " bytes)");
    }

    // Read from the description taken before the unmount, since the work below replaces what is on
    // the device.
    const std::string oldFamily = target->description.getString(disks::kDAVolumeKind);
    std::string uuid = target->description.getString(disks::kDAVolumeUUID);
    if (uuid.empty()) uuid = newUUID();  // never the image's own: both may be present at once
    const std::string label = target->description.getString(disks::kDAVolumeName);
    say("Erasing target device " + target->devicePath + "...");
    // Both ways write to the whole device, and copyBlocks opens it exclusively, which fails while
    // it is mounted.
    if (target->mounted())
        if (auto r = disks::unmount(target->bsdName); !r)
            return failAfterLine("Could not unmount " + target->bsdName + ": " + r.error().localizedDescription);
    std::string restoredFamily = family;
    if (fileByFile) {
        // The image gives its files to a new file system of the target's family.
        restoredFamily = oldFamily.empty() ? "ext4" : oldFamily;
        std::string name = label;
        if (name.size() > labelLimit(restoredFamily)) name.resize(labelLimit(restoredFamily));
        // The old UUID goes into the new file system from the start, so the file-by-file way does
        // not need adoptIdentity.
        auto steps = mkfsCommands(restoredFamily, target->devicePath, name, uuid);
        // No command has run at this point, so the target's old contents are still there.
        if (!steps) return failAfterLine(restoredFamily + " volumes cannot be restored onto");
        if (auto why = runSteps(*steps)) return failAfterLine(*why);
    }
    say("done\n");

    if (fileByFile) {
        // mkdtemp replaces the X letters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char scratch[] = "/tmp/asr-restore.XXXXXX";
        if (!::mkdtemp(scratch)) return fail(std::string("restore failed - ") + std::strerror(errno));
        auto why = restoreFiles(image, family, *target, restoredFamily, scratch);
        fs::remove_all(scratch, ec);
        if (why) return fail("restore failed - " + *why);
    } else {
        say("Validating sizes...done\n");
        // The blocks bring the image's own UUID, label and size with them, so these can be put
        // right only after the copy.
        if (auto why = copyBlocks(image, target->devicePath)) return fail("restore failed - " + *why);
        if (auto why = adoptIdentity(family, target->devicePath, uuid, label)) return fail("restore failed - " + *why);
    }
    say("Restored target device is " + target->devicePath + ".\n");
    say("Remounting target volume...");
    // The disk layer may need a moment to see the new contents, and mounting works from what it
    // knows.
    auto d = settle(target->bsdName);
    if (!d) return failAfterLine(target->bsdName + " did not come back");
    disks::MountOptions mo;
    // Without an old mount point this stays empty, which leaves the place to the disk layer.
    mo.mountPoint = mountPoint;
    auto m = disks::mount(d->bsdName, mo);
    if (!m) return fail("\nCould not mount " + d->bsdName + " again: " + m.error().localizedDescription);
    // Growing needs the path where the volume really is mounted, which is the one mount answered.
    if (!fileByFile)
        if (auto why = growMounted(family, *m)) return failAfterLine(*why);
    say("done\n");
    return 0;
}

// --- imagescan ---

int imagescanVerb(const std::vector<std::string>& args) {
    auto o = parseOptions(args);
    if (!o) return fail("imagescan: " + o.error());
    // A target makes no sense for a scan and is refused rather than ignored.
    if (!o->source || o->target) return fail("Usage: asr imagescan --source IMAGE");
    auto source = sourceImage(*o->source);
    if (!source) return fail(source.error());
    const auto& [image, family] = *source;
    // Squashfs images get no check of their structure, only the checksum.
    if (family != "squashfs") {
        // sourceImage has let through only known families, so what is neither xfs nor btrfs is
        // ext2, ext3 or ext4. The checkers run in their read-only modes, so the image still has
        // the same bytes when the checksum is taken.
        platform::Task check(family == "xfs"     ? "xfs_repair"
                             : family == "btrfs" ? "btrfs"
                                                 : "e2fsck",
                             family == "xfs"     ? std::vector<std::string>{"-n", "-f", image.string()}
                             : family == "btrfs" ? std::vector<std::string>{"check", "--readonly", image.string()}
                                                 : std::vector<std::string>{"-f", "-n", image.string()});
        auto r = check.run();
        if (!r || !r->status.succeeded()) return fail(*o->source + " has a damaged " + family + " file system");
    }
    TenthsPrinter tenths;
    say("Block checksumming  ");
    auto sum = checksum(image, [&](uint64_t done, uint64_t total) { tenths.advance(done, total); });
    if (!sum) return failAfterLine(sum.error());
    tenths.finish();
    // An attribute lies beside the contents, so recording the checksum does not change what it was
    // taken of. A later scan replaces the record. On a file system without such attributes the
    // scan fails, since restore would have nothing to compare.
    if (::setxattr(image.c_str(), kChecksumAttribute, sum->data(), sum->size(), 0) != 0)
        return fail("Could not record the checksum of " + *o->source + ": " + std::strerror(errno));
    say("asr: Successfully scanned image \"" + *o->source + "\"\n");
    return 0;
}

// --- replicate ---

bool hasRole(const disks::Disk& d, const std::string& role) {
    // Roles are a list, and one match is enough. A disk without a list of roles has none of them.
    const plist::Value* roles = d.media.find(disks::kIORole);
    if (!roles || !roles->isArray()) return false;
    for (const auto& r : roles->asArray())
        if (r.isString() && r.asString() == role) return true;
    return false;
}

// An empty text stands for "in no group", which callers test before they compare groups.
std::string groupOf(const disks::Disk& d) {
    auto v = disks::mediaProperty(d, disks::kIOVolGroupUUID, true);
    return v && v->isString() ? v->asString() : std::string();
}

// The group's member with the role.
std::optional<disks::Disk> memberOf(const std::string& group, const std::string& role) {
    for (const auto& d : disks::list())
        if (!group.empty() && groupOf(d) == group && hasRole(d, role)) return d;
    return std::nullopt;
}

// Makes the target the system volume of a new group and adds its data volume
// beside it; answers the data volume's BSD name.
std::expected<std::string, std::string> makeGroup(const std::string& fixture, const disks::Disk& target) {
    // The edit callback returns nothing, so its results leave through these two: the new volume's
    // name, or a reason for giving up.
    std::string dataBSD, error;
    auto r = disks::fixture::edit(fixture, [&](plist::Value& root) {
        plist::Value* t = disks::fixture::findEntry(root, target.bsdName);
        if (!t) {
            error = target.bsdName + " is not in the disk fixture";
            return;
        }
        // The data volume's folder is named after this one, so a target without a folder cannot
        // get a partner.
        std::string dir = (*t)["Volume"].getString("Directory");
        if (dir.empty()) {
            error = target.bsdName + " has no folder to hold a volume group";
            return;
        }
        // The next free volume number on the target's container.
        int next = 1;
        // Takes one more than the highest number in use: with disk5s1 and disk5s3 present the new
        // volume is disk5s4. The "s" in the prefix keeps disk50s1 from counting as part of disk5,
        // and atoi stops at the first character that is not a digit.
        for (const auto& e : root["Disks"].asArray()) {
            std::string n = e.getString("BSDName");
            std::string prefix = target.wholeDisk + "s";
            if (n.starts_with(prefix)) next = std::max(next, std::atoi(n.c_str() + prefix.size()) + 1);
        }
        dataBSD = target.wholeDisk + "s" + std::to_string(next);
        // Both volumes get this one UUID, which is what makes them a group; memberOf then tells
        // them apart by role.
        const std::string group = newUUID();
        // An entry may lack this dictionary, and the find calls below need it.
        if (!(*t)["Media"].isDict()) t->set("Media", plist::Dict{});
        t->find("Media")->set(disks::kIORole, plist::Array{plist::Value("System")});
        t->find("Media")->set(disks::kIOVolGroupUUID, group);

        // "/tmp/Mac" gives "/tmp/Mac - Data", beside the system folder and not inside it.
        std::string dataDir = dir + " - Data";
        plist::Value desc(plist::Dict{});
        desc.set(disks::kDAVolumeKind, target.description.getString(disks::kDAVolumeKind, "apfs"));
        desc.set(disks::kDAVolumeName, target.description.getString(disks::kDAVolumeName) + " - Data");
        desc.set(disks::kDAVolumeUUID, newUUID());
        desc.set(disks::kDAVolumeMountable, true);
        desc.set(disks::kDAMediaWritable, true);
        desc.set(disks::kDAVolumePath, dataDir);
        plist::Value media(plist::Dict{});
        media.set(disks::kIORole, plist::Array{plist::Value("Data")});
        media.set(disks::kIOVolGroupUUID, group);
        plist::Value volume(plist::Dict{});
        volume.set("Directory", dataDir);
        plist::Value entry(plist::Dict{});
        entry.set("BSDName", dataBSD);
        entry.set("Description", desc);
        entry.set("Media", media);
        entry.set("Volume", volume);
        // The new volume hangs under the same registry parent as the target, when the target names
        // one.
        if (const plist::Value* rp = t->find("RegistryParent")) entry.set("RegistryParent", *rp);
        std::error_code ec;
        fs::create_directories(dataDir, ec);
        // Kept last: t points into the same tree, and adding to the list may move its entries.
        root.find("Disks")->append(std::move(entry));
    });
    if (!r) return std::unexpected(r.error().localizedDescription);
    if (!error.empty()) return std::unexpected(error);
    return dataBSD;
}

// The disk's mount path, mounting it when it is not mounted (recorded in `mounted`).
std::expected<std::string, std::string> mountedPath(const disks::Disk& d, std::vector<std::string>& mounted) {
    // A volume that is already mounted is not recorded, so the cleanup later leaves it mounted as
    // it was found.
    if (auto p = d.mountPath()) return *p;
    auto m = disks::mount(d.bsdName);
    if (!m) return std::unexpected("Could not mount " + d.bsdName + ": " + m.error().localizedDescription);
    mounted.push_back(d.bsdName);
    return *m;
}

// Finds the two volumes of the source's group by their roles, finds or makes the matching pair on
// the target, and copies one tree after the other. The target's folders are emptied only after the
// four volumes are mounted and the source has been measured, so a failure before that costs no
// data.
int replicateVerb(const std::vector<std::string>& args) {
    auto o = parseOptions(args);
    if (!o) return fail("replicate: " + o.error());
    if (!o->source || !o->target)
        return fail("Usage: asr replicate --source DEVICE --target DEVICE --erase [--noprompt]");
    auto source = resolveDisk(*o->source);
    if (!source) return fail("Could not find the source " + *o->source);
    const std::string group = groupOf(*source);
    if (group.empty()) return fail(source->bsdName + " is not in a volume group");
    // The source may be named by either member; the pair is found through the group.
    auto sys = memberOf(group, "System"), data = memberOf(group, "Data");
    if (!sys || !data) return fail("The volume group of " + source->bsdName + " lacks its system or data volume");
    auto target = resolveDisk(*o->target);
    if (!target) return fail("Could not find the target " + *o->target);
    // Otherwise the source's own volumes would be emptied before they were copied.
    if (groupOf(*target) == group) return fail(target->bsdName + " belongs to the source's volume group");
    if (!target->description.getBool(disks::kDAMediaWritable, true)) return fail(target->bsdName + " is not writable");
    if (!o->erase) return fail("replicate replaces everything on the target and needs --erase");
    const auto& cfg = platform::Config::shared();

    // Volumes mounted by this run. From here on errors leave through `failing`, which unmounts
    // them again before it reports.
    std::vector<std::string> mountedHere;
    auto unmountAll = [&] {
        for (const auto& b : mountedHere) disks::unmount(b);
    };
    auto failing = [&](const std::string& text) {
        unmountAll();
        return fail(text);
    };
    auto sysPath = mountedPath(*sys, mountedHere);
    if (!sysPath) return failing(sysPath.error());
    auto dataPath = mountedPath(*data, mountedHere);
    if (!dataPath) return failing(dataPath.error());

    // A target outside a group is itself the future system volume. One inside a group stands for
    // the whole group, so naming its data volume still sends the system files to the system
    // volume.
    std::optional<disks::Disk> tSys = target, tData;
    if (std::string tGroup = groupOf(*target); !tGroup.empty()) {
        tSys = memberOf(tGroup, "System");
        tData = memberOf(tGroup, "Data");
    }
    // Reached for a target without a group and for a group that has lost its data volume.
    if (!tData) {
        if (!cfg.usesFixtureDisks()) return failing("volume groups can be made only on fixture disks");
        auto made = makeGroup(cfg.diskBackend(), *target);
        if (!made) return failing(made.error());
        // Both are looked up again, because the copies held so far were made before the fixture
        // was changed.
        tData = disks::byBSDName(*made);
        tSys = disks::byBSDName(target->bsdName);
        if (!tData || !tSys) return failing("The new volume group of " + target->bsdName + " did not appear");
    }
    if (!tSys) return failing("The volume group of " + target->bsdName + " has no system volume");
    auto tSysPath = mountedPath(*tSys, mountedHere);
    if (!tSysPath) return failing(tSysPath.error());
    auto tDataPath = mountedPath(*tData, mountedHere);
    if (!tDataPath) return failing(tDataPath.error());

    say("XSTA\tstart\n");
    // Measured before the first deletion; the sums are printed for the caller and also serve as
    // the totals of the progress.
    const uint64_t sysBytes = treeBytes(*sysPath), dataBytes = treeBytes(*dataPath);
    say("DVSZ\t" + std::to_string(sysBytes) + "\t" + std::to_string(dataBytes) + "\n");
    const std::pair<std::string, std::string> jobs[] = {{*sysPath, *tSysPath}, {*dataPath, *tDataPath}};
    const uint64_t totals[] = {sysBytes, dataBytes};
    // The system volume goes first, then the data volume, in the order of the two sizes printed
    // above.
    for (int i = 0; i < 2; ++i) {
        // The copier fails on names that already exist, so the target folder has to be empty
        // first.
        if (auto why = emptyFolder(jobs[i].second)) return failing("replicate failed - " + *why);
        say("PSTT\n");
        // Starts below 0 so that a first report of 0 percent is printed too.
        int lastPercent = -1;
        TreeCopier copier(totals[i], [&](uint64_t done, uint64_t total) {
            // Whole percents only, and each once in a row: a single file of 4 MiB read in pieces
            // of 1 MiB gives 25.0, 50.0, 75.0 and 100.0. For a very large tree this saves many
            // equal lines.
            int percent = total ? static_cast<int>(done * 100 / total) : 100;
            if (percent == lastPercent) return;
            lastPercent = percent;
            say("PINF\t" + std::to_string(percent) + ".0\n");
        });
        if (auto why = copier.copy(jobs[i].first, jobs[i].second)) return failing("replicate failed - " + *why);
        ::sync();
        say("PSTP\n");
    }
    unmountAll();
    return 0;
}

int asrMain(const std::vector<std::string>& args) {
    if (args.empty()) return fail("Usage: asr restore|replicate|imagescan ...");
    // The verbs get the arguments after their own name.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "restore") return restoreVerb(rest);
    if (args[0] == "replicate") return replicateVerb(rest);
    if (args[0] == "imagescan") return imagescanVerb(rest);
    return fail("unknown verb " + args[0]);
}

// Constructed before main runs, so the tool is known by the time the program looks up its name.
platform::tools::Registration reg("asr", asrMain);
}  // namespace
