// hdiutil: the disk-image verbs our copy plans run, done with loop devices.
//   create -size N[b|k|m|g] -fs FAMILY -volname NAME PATH
//        a sparse raw file holding one FAMILY file system (ext4, xfs, btrfs);
//        PATH ending in ".sparsebundle" is a folder holding that file as "image".
//        Prints "created: PATH".
//   attach PATH [-readonly] [-nobrowse] [-mountpoint DIR]
//        the image on a loop device (read-only for -readonly and for squashfs
//        images), mounted under VolumesRoot by the naming rule or at DIR.
//        Prints "/dev/loopN<TAB>FAMILY<TAB>MOUNTPOINT".
//   detach DEVICE|MOUNTPOINT [-force]
//        unmounts and lets the loop device go. Prints "\"loopN\" ejected.".
//   create -srcfolder DIR -format UDRO|UDZO [-imagekey zlib-level=N] [-volname NAME] [-ov] OUT
//        a read-only image of the tree at DIR (as convert makes it); -ov
//        replaces an image already at OUT once the new one is made.
//        Prints "created: OUT".
//   convert PATH -format UDRO|UDZO [-imagekey zlib-level=N] -o OUT
//        a read-only image of the volume in PATH: squashfs, uncompressed for
//        UDRO, gzip (at level N) for UDZO. Prints "created: OUT".
// Every failure is a line on standard error and exit status 1.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Task.h"
#include "platform/base/UniqueFd.h"
#include "platform/disks/Disks.h"
#include "platform/tools/ImageSupport.h"
#include "platform/tools/Tool.h"

namespace {
namespace disks = platform::disks;
namespace fs = std::filesystem;
using platform::tools::imageDataFile;
using platform::tools::isSquashfs;
using platform::tools::loopForImage;
using platform::tools::runStep;
using platform::tools::settle;

int fail(const std::string& text) {
    std::fprintf(stderr, "hdiutil: %s\n", text.c_str());
    return 1;
}

std::optional<uint64_t> parseSize(std::string text) {
    if (text.empty()) return std::nullopt;
    uint64_t factor = 1;
    switch (text.back()) {
        case 'b':
        case 'B':
            text.pop_back();
            break;
        case 'k':
        case 'K':
            factor = 1ull << 10;
            text.pop_back();
            break;
        case 'm':
        case 'M':
            factor = 1ull << 20;
            text.pop_back();
            break;
        case 'g':
        case 'G':
            factor = 1ull << 30;
            text.pop_back();
            break;
        default:
            break;
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // The size of a file: it must fit an off_t once multiplied out.
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (ec != std::errc() || end != text.data() + text.size() || n > kLargest / factor) return std::nullopt;
    return n * factor;
}

// "zlib-level=N" (N from 1 to 9) → N.
std::optional<int> zlibLevel(const std::string& key) {
    if (!key.starts_with("zlib-level=") || key.size() != 12 || key[11] < '1' || key[11] > '9') return std::nullopt;
    return key[11] - '0';
}

// A read-only image OUT of the tree at ROOT: squashfs, uncompressed for UDRO,
// gzip (at LEVEL) for UDZO. The error when it could not be made (and nothing
// is left at OUT).
std::optional<std::string> squash(const std::string& root, const std::string& out, const std::string& format,
                                  std::optional<int> level) {
    std::vector<std::string> argv{"mksquashfs", root, out, "-quiet", "-no-progress", "-noappend", "-xattrs"};
    if (format == "UDRO")
        argv.insert(argv.end(), {"-noI", "-noD", "-noF", "-noX"});
    else {
        argv.insert(argv.end(), {"-comp", "gzip"});
        if (level) argv.insert(argv.end(), {"-Xcompression-level", std::to_string(*level)});
    }
    auto why = runStep(argv);
    std::error_code ec;
    if (why) fs::remove(out, ec);
    return why;
}

// Checks a read-only image's format words; the refusal, if any.
std::optional<std::string> checkFormat(const std::string& format, std::optional<int> level) {
    if (format != "UDRO" && format != "UDZO") return "unsupported format " + format;
    if (format == "UDRO" && level) return "UDRO images are not compressed";
    return std::nullopt;
}

// create -srcfolder DIR -format F [-imagekey K] [-volname NAME] OUT
// An earlier image at OUT is replaced (-ov) only once the new one is made.
int createFromFolder(const std::string& folder, const std::optional<std::string>& format, std::optional<int> level,
                     const std::optional<std::string>& out, bool overwrite) {
    if (!out || !format)
        return fail("Usage: hdiutil create -srcfolder DIR -format UDRO|UDZO [-imagekey zlib-level=N] [-ov] OUT");
    if (auto refusal = checkFormat(*format, level)) return fail("create: " + *refusal);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail("create failed - No such file or directory: " + folder);
    auto status = fs::symlink_status(*out, ec);
    if (fs::exists(status) && (!overwrite || !fs::is_regular_file(status)))
        return fail("create failed - File exists: " + *out);
    const std::string partial = *out + ".partial";
    fs::remove(partial, ec);
    if (auto why = squash(folder, partial, *format, level)) return fail("create failed - " + *why);
    if (::rename(partial.c_str(), out->c_str()) != 0) {
        int err = errno;
        fs::remove(partial, ec);
        return fail("create failed - " + std::string(std::strerror(err)));
    }
    std::printf("created: %s\n", out->c_str());
    return 0;
}

int createVerb(const std::vector<std::string>& args) {
    std::optional<uint64_t> size;
    std::string family, name;
    std::optional<std::string> path, folder, format;
    std::optional<int> level;
    bool overwrite = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "-size" && hasValue) {
            if (!(size = parseSize(args[++i]))) return fail("create: invalid size " + args[i]);
        } else if (a == "-ov")
            overwrite = true;
        else if (a == "-srcfolder" && hasValue)
            folder = args[++i];
        else if (a == "-format" && hasValue)
            format = args[++i];
        else if (a == "-imagekey" && hasValue) {
            if (!(level = zlibLevel(args[++i]))) return fail("create: unsupported image key " + args[i]);
        } else if (a == "-fs" && hasValue)
            family = args[++i];
        else if (a == "-volname" && hasValue)
            name = args[++i];
        else if ((a == "-type" || a == "-layout") && hasValue)
            ++i;  // the layout follows from the path
        else if (!a.empty() && a[0] != '-' && !path)
            path = a;
        else
            return fail("create: unexpected argument " + a);
    }
    if (folder) return createFromFolder(*folder, format, level, path, overwrite);
    if (!path || !size || family.empty()) return fail("Usage: hdiutil create -size N -fs FAMILY -volname NAME PATH");
    // Small file systems cannot hold their own structures.
    const uint64_t minimum = family == "xfs" ? 300ull << 20 : family == "btrfs" ? 128ull << 20 : 8ull << 20;
    if (*size < minimum) *size = minimum;
    std::vector<std::string> mkfs;
    if (family == "ext2" || family == "ext3" || family == "ext4")
        mkfs = {"mkfs." + family, "-F", "-q", "-L", name.substr(0, 16)};
    else if (family == "xfs")
        mkfs = {"mkfs.xfs", "-f", "-q", "-L", name.substr(0, 12)};
    else if (family == "btrfs")
        mkfs = {"mkfs.btrfs", "-f", "-q", "-L", name};
    else
        return fail("create: cannot make a " + family + " file system");
    std::error_code ec;
    if (fs::exists(*path, ec)) return fail("create failed - File exists: " + *path);
    fs::path file = imageDataFile(*path);
    if (file != fs::path(*path) && !fs::create_directory(*path, ec)) return fail("create failed - " + ec.message());
    {
        platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) return fail("create failed - " + std::string(std::strerror(errno)));
        bool ok = ::ftruncate(fd.get(), static_cast<off_t>(*size)) == 0;
        int e = errno;
        fd.reset();
        if (!ok) {
            // Nothing of a failed create stays behind.
            fs::remove_all(*path, ec);
            return fail("create failed - " + std::string(std::strerror(e)));
        }
    }
    mkfs.push_back(file.string());
    if (auto why = runStep(mkfs)) {
        fs::remove_all(*path, ec);
        return fail("create failed - " + *why);
    }
    std::printf("created: %s\n", path->c_str());
    return 0;
}

int attachVerb(const std::vector<std::string>& args) {
    bool readOnly = false;
    std::optional<std::string> path, mountPoint;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-readonly")
            readOnly = true;
        else if (a == "-nobrowse" || a == "-noverify" || a == "-noautoopen")
            continue;
        else if (a == "-mountpoint" && i + 1 < args.size())
            mountPoint = args[++i];
        else if (!a.empty() && a[0] != '-' && !path)
            path = a;
        else
            return fail("attach: unexpected argument " + a);
    }
    if (!path) return fail("Usage: hdiutil attach PATH [-readonly] [-nobrowse] [-mountpoint DIR]");
    fs::path file = imageDataFile(*path);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail("attach failed - No such file or directory: " + *path);
    if (isSquashfs(file)) readOnly = true;
    auto held = loopForImage(file, readOnly);
    if (!held) return fail("attach failed - " + held.error());
    const std::string bsd = held->bsdName;
    // Every failure from here on lets go of the loop device this attach took.
    auto failAttached = [&](const std::string& why) {
        if (held->attachedHere) platform::tools::detachLoop(bsd);
        return fail("attach failed - " + why);
    };
    // The disk layer learns of the new device when the kernel has probed it.
    std::optional<disks::Disk> d;
    for (int i = 0; i < 100 && !(d = disks::byBSDName(bsd)); ++i) ::usleep(20000);
    if (!d) return failAttached("the device " + bsd + " did not appear");
    for (int i = 0; i < 100 && d->description.getString(disks::kDAVolumeKind).empty(); ++i) {
        ::usleep(20000);
        if (auto again = disks::byBSDName(bsd)) d = again;
    }
    disks::MountOptions o;
    o.readOnly = readOnly;
    o.mountPoint = mountPoint;
    auto m = disks::mount(bsd, o);
    if (!m) return failAttached(m.error().localizedDescription);
    std::printf("/dev/%s\t%s\t%s\n", bsd.c_str(), d->description.getString(disks::kDAVolumeKind).c_str(), m->c_str());
    return 0;
}

int detachVerb(const std::vector<std::string>& args) {
    bool force = false;
    std::optional<std::string> what;
    for (const auto& a : args) {
        if (a == "-force")
            force = true;
        else if (a == "-quiet")
            continue;
        else if (!what)
            what = a;
        else
            return fail("detach: unexpected argument " + a);
    }
    if (!what) return fail("Usage: hdiutil detach DEVICE|MOUNTPOINT [-force]");
    std::optional<disks::Disk> d;
    if (what->front() == '/' && !what->starts_with("/dev/")) {
        std::string p = *what;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        d = disks::byMountPath(p);
    } else {
        d = disks::byBSDName(*what);
    }
    if (!d) return fail("detach failed - No such file or directory: " + *what);
    if (!d->bsdName.starts_with("loop")) return fail("detach failed - " + d->bsdName + " is not a disk image");
    std::string whole = d->wholeDisk.empty() ? d->bsdName : d->wholeDisk;
    disks::UnmountOptions uo;
    uo.force = force;
    if (auto wd = disks::byBSDName(whole)) {
        bool mounted = wd->mounted();
        for (const auto& c : wd->children)
            if (auto cd = disks::byBSDName(c); cd && cd->mounted()) mounted = true;
        if (mounted)
            if (auto r = disks::unmount(whole, uo); !r)
                return fail("detach failed - " + r.error().localizedDescription);
    }
    if (!platform::tools::detachLoop(whole)) return fail("detach failed - " + std::string(std::strerror(errno)));
    std::printf("\"%s\" ejected.\n", whole.c_str());
    return 0;
}

int convertVerb(const std::vector<std::string>& args) {
    std::optional<std::string> source, out, format;
    std::optional<int> level;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "-format" && hasValue)
            format = args[++i];
        else if (a == "-o" && hasValue)
            out = args[++i];
        else if (a == "-imagekey" && hasValue) {
            if (!(level = zlibLevel(args[++i]))) return fail("convert: unsupported image key " + args[i]);
        } else if (!a.empty() && a[0] != '-' && !source)
            source = a;
        else
            return fail("convert: unexpected argument " + a);
    }
    if (!source || !out || !format)
        return fail("Usage: hdiutil convert PATH -format UDRO|UDZO [-imagekey zlib-level=N] -o OUT");
    if (auto refusal = checkFormat(*format, level)) return fail("convert: " + *refusal);
    std::error_code ec;
    if (fs::exists(*out, ec)) return fail("convert failed - File exists: " + *out);
    fs::path file = imageDataFile(*source);
    if (!fs::is_regular_file(file, ec)) return fail("convert failed - No such file or directory: " + *source);

    // The image's volume, mounted read-only for the time of the conversion
    // unless it is mounted already.
    auto held = loopForImage(file, true);
    if (!held) return fail("convert failed - " + held.error());
    const std::string bsd = held->bsdName;
    const bool attachedHere = held->attachedHere;
    auto cleanup = [&](std::optional<std::string> mountedAt) {
        if (mountedAt) disks::unmount(bsd);
        if (mountedAt) fs::remove(*mountedAt, ec);
        if (attachedHere) platform::tools::detachLoop(bsd);
    };
    std::optional<disks::Disk> d = settle(bsd);
    if (!d) {
        cleanup(std::nullopt);
        return fail("convert failed - the device " + bsd + " did not appear");
    }
    std::optional<std::string> source_root = d->mountPath();
    std::optional<std::string> mountedHere;
    if (!source_root) {
        char tmpl[] = "/tmp/hdiutil-convert.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            cleanup(std::nullopt);
            return fail("convert failed - " + std::string(std::strerror(errno)));
        }
        disks::MountOptions o;
        o.readOnly = true;
        o.mountPoint = std::string(tmpl);
        auto m = disks::mount(bsd, o);
        if (!m) {
            fs::remove(tmpl, ec);
            cleanup(std::nullopt);
            return fail("convert failed - " + m.error().localizedDescription);
        }
        source_root = *m;
        mountedHere = *m;
    }
    auto why = squash(*source_root, *out, *format, level);
    cleanup(mountedHere);
    if (why) return fail("convert failed - " + *why);
    std::printf("created: %s\n", out->c_str());
    return 0;
}

int hdiutilMain(const std::vector<std::string>& args) {
    if (args.empty()) return fail("Usage: hdiutil create|attach|detach|convert ...");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "create") return createVerb(rest);
    if (args[0] == "attach") return attachVerb(rest);
    if (args[0] == "detach" || args[0] == "eject") return detachVerb(rest);
    if (args[0] == "convert") return convertVerb(rest);
    return fail("unknown verb " + args[0]);
}

platform::tools::Registration reg("hdiutil", hdiutilMain);
}  // namespace
