/*
 * Makes the items of a test tree with direct system calls, resolving each relative name against
 * the builder's root and throwing with the errno text when an item can't be made. File contents
 * come from a seeded generator, so equal arguments give equal bytes on every run. The large
 * builders chain the single-item methods, and there the order matters: parents come before
 * children, ownership before set-id bits and capabilities, and contents before the flags that lock
 * an item. A tree with locking flags needs clearFlags before it can be changed or deleted.
 */
#include "tests/support/TreeBuilder.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/base/UniqueFd.h"
#include "tests/support/TestSupport.h"

namespace mltest {

namespace {

// Reads errno, so call it straight after the failing call, before another one can overwrite the
// cause.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

// Uses pwrite with an explicit offset, so the descriptor's own position plays no part and a write
// past the end leaves a hole before it. A short write advances pointer, count and offset together
// and goes round again.
void writeAll(int fd, const char* p, size_t n, off_t at, const std::string& path) {
    while (n > 0) {
        ssize_t k = pwrite(fd, p, n, at);
        if (k < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        p += k;
        n -= static_cast<size_t>(k);
        at += k;
    }
}

// An xorshift generator mapped to the letters a to z. The bytes depend on the offset the call
// starts at, so one range made in two calls differs from the same range made in one. No byte is
// ever zero, which keeps data distinct from a hole.
std::string pattern(uint64_t size, unsigned seed, uint64_t offset = 0) {
    std::string s(size, '\0');
    // The + 1 keeps seed 0 at offset 0 from giving state 0, where xorshift would stay for ever.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + offset + 1;
    for (uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>('a' + (x % 26));
    }
    return s;
}

constexpr int kFlagMask = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

}  // namespace

// An existing folder is accepted and just gets the new mode. The separate chmod is needed because
// mkdir filters its mode through the umask.
void TreeBuilder::dir(const std::string& rel, mode_t m) {
    std::string p = path(rel);
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir", p);
    if (chmod(p.c_str(), m) != 0) fail("chmod", p);
}

void TreeBuilder::file(const std::string& rel, const std::string& data, mode_t m) {
    std::string p = path(rel);
    // O_NOFOLLOW makes the open fail on a symbolic link, so a link already at that name can't lead
    // the write elsewhere. The final mode is set after writing, free of the umask.
    platform::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("create", p);
    writeAll(fd.get(), data.data(), data.size(), 0, p);
    fd.reset();
    if (chmod(p.c_str(), m) != 0) fail("chmod", p);
}

void TreeBuilder::patternFile(const std::string& rel, uint64_t size, unsigned seed, mode_t m) {
    std::string p = path(rel);
    platform::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("create", p);
    // Holds at most 1 MiB in memory: 3 MiB is written as chunks at offsets 0, 1048576 and 2097152.
    // Since each chunk restarts the generator from its offset, changing this size changes the
    // contents for a given seed.
    const uint64_t chunk = 1 << 20;
    for (uint64_t off = 0; off < size; off += chunk) {
        std::string d = pattern(std::min(chunk, size - off), seed, off);
        writeAll(fd.get(), d.data(), d.size(), static_cast<off_t>(off), p);
    }
    fd.reset();
    if (chmod(p.c_str(), m) != 0) fail("chmod", p);
}

void TreeBuilder::sparseFile(const std::string& rel, uint64_t length,
                             const std::vector<std::pair<uint64_t, uint64_t>>& data) {
    std::string p = path(rel);
    platform::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail("create", p);
    unsigned seed = 7;
    for (auto& [off, len] : data) {
        // Each extent gets its own seed, so extents swapped by a copy show up as different data.
        std::string d = pattern(len, seed++, off);
        writeAll(fd.get(), d.data(), d.size(), static_cast<off_t>(off), p);
    }
    // Sets the final length. With one extent {0, 4096} and a length of 2 MiB, everything after the
    // first 4096 bytes is a hole; an extent reaching beyond the length would be cut off.
    if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) fail("truncate", p);
}

// On Linux link() does not follow a symbolic link, so linking to one gives the link itself a
// second name.
void TreeBuilder::hardLink(const std::string& existing, const std::string& rel) {
    if (link(path(existing).c_str(), path(rel).c_str()) != 0) fail("link", path(rel));
}

void TreeBuilder::symlink(const std::string& rel, const std::string& text) {
    // The leading :: picks the system call; without it the name would mean this method. The text
    // is stored as given and its target need not exist.
    if (::symlink(text.c_str(), path(rel).c_str()) != 0) fail("symlink", path(rel));
}

void TreeBuilder::fifo(const std::string& rel, mode_t m) {
    if (mkfifo(path(rel).c_str(), m) != 0) fail("mkfifo", path(rel));
    // mkfifo applied the umask, so the mode is set again in full.
    chmod(path(rel).c_str(), m);
}

void TreeBuilder::device(const std::string& rel, bool block, unsigned ma, unsigned mi, mode_t m) {
    if (mknod(path(rel).c_str(), (block ? S_IFBLK : S_IFCHR) | m, makedev(ma, mi)) != 0) fail("mknod", path(rel));
    chmod(path(rel).c_str(), m);
}

// Acts on a symbolic link itself, and creates or replaces the attribute. Linux refuses user.*
// attributes on links, so a link needs another namespace such as trusted.*.
void TreeBuilder::xattr(const std::string& rel, const std::string& name, const std::string& value) {
    if (lsetxattr(path(rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        fail("setxattr " + name, path(rel));
}

// Puts the base entries from the item's mode in front of the caller's. Mode 0640 with
// "u:1234:r,g:2345:rw" becomes "u::rw-,g::r--,o::---,u:1234:r,g:2345:rw", and the computed mask is
// rw-. Once an item has a mask, its group mode bits show that mask, so a later call takes the
// group entry from there.
void TreeBuilder::acl(const std::string& rel, const std::string& entries, bool isDefault) {
    std::string p = path(rel);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) fail("stat", p);
    auto perm = [](unsigned bits) {
        std::string s;
        s += (bits & 4) ? 'r' : '-';
        s += (bits & 2) ? 'w' : '-';
        s += (bits & 1) ? 'x' : '-';
        return s;
    };
    std::string text = "u::" + perm((st.st_mode >> 6) & 7) + ",g::" + perm((st.st_mode >> 3) & 7) +
                       ",o::" + perm(st.st_mode & 7) + "," + entries;
    acl_t a = acl_from_text(text.c_str());
    if (!a) fail("acl_from_text " + text, p);
    // An ACL with named users or groups is invalid without a mask entry.
    acl_calc_mask(&a);
    int rc = acl_set_file(p.c_str(), isDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, a);
    acl_free(a);
    if (rc != 0) fail("acl_set_file", p);
}

void TreeBuilder::capability(const std::string& rel, const std::string& caps) {
    auto r = run({"setcap", caps, path(rel)});
    if (r.status != 0) throw std::runtime_error("setcap " + path(rel) + ": " + r.err);
}

// Adds to the flags already set and clears none; letters other than i, a and d are ignored.
// O_NONBLOCK keeps the open from waiting on a pipe.
void TreeBuilder::flags(const std::string& rel, const std::string& letters) {
    std::string p = path(rel);
    platform::UniqueFd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail("open", p);
    int f = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &f) != 0) fail("getflags", p);
    for (char c : letters) {
        if (c == 'i') f |= FS_IMMUTABLE_FL;
        if (c == 'a') f |= FS_APPEND_FL;
        if (c == 'd') f |= FS_NODUMP_FL;
    }
    if (ioctl(fd.get(), FS_IOC_SETFLAGS, &f) != 0) fail("setflags", p);
}

// Changes a link itself, not its target. On Linux a change of owner drops set-id bits and file
// capabilities of an executable, so call this before mode and capability.
void TreeBuilder::owner(const std::string& rel, uid_t uid, gid_t gid) {
    if (lchown(path(rel).c_str(), uid, gid) != 0) fail("lchown", path(rel));
}

void TreeBuilder::mode(const std::string& rel, mode_t m) {
    if (chmod(path(rel).c_str(), m) != 0) fail("chmod", path(rel));
}

// Gives access and modification time the same value, on a link itself if the name is one. Later
// writes would move the modification time again.
void TreeBuilder::times(const std::string& rel, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    if (utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path(rel));
}

// Needs root, for the device nodes, trusted attributes and foreign owners among others.
void TreeBuilder::buildFullTree(uint64_t largeSize) {
    dir("nested");
    dir("nested/a");
    dir("nested/a/b", 0750);
    dir("nested/a/b/c");
    dir("nested/a/b/c/d", 0700);
    file("nested/a/b/c/d/deep.txt", "deep\n");
    file("small.txt", "small file\n");
    file("empty", "");
    file("nested/a/mid.txt", std::string(5000, 'm'), 0600);
    patternFile("large.bin", largeSize, 3);

    dir("sparse");
    // Data at the start, in the middle and in the last 4096 bytes leaves two inner holes; the next
    // two files cover a file with no data and one ending in a hole.
    sparseFile("sparse/holes.img", 8 << 20, {{0, 64 << 10}, {3 << 20, 128 << 10}, {(8 << 20) - 4096, 4096}});
    sparseFile("sparse/allhole", 4 << 20, {});
    sparseFile("sparse/trailing", 2 << 20, {{0, 4096}});

    dir("links");
    file("links/one", "linked data\n");
    hardLink("links/one", "links/two");
    // Spreads the group over two folders, so a copy must remember links across folders.
    hardLink("links/one", "nested/a/three");
    file("links/g2a", std::string(10000, 'g'));
    hardLink("links/g2a", "links/g2b");
    symlink("links/sl1", "one");
    hardLink("links/sl1", "links/sl2");
    fifo("links/fifo1");
    hardLink("links/fifo1", "links/fifo2");

    dir("sym");
    symlink("sym/rel", "../small.txt");
    symlink("sym/abs", "/etc/hostname");
    symlink("sym/dangling", "nowhere/at/all");
    symlink("sym/dir", "../nested");

    dir("special");
    fifo("special/fifo");
    device("special/null", false, 1, 3, 0666);
    device("special/blk", true, 7, 250, 0660);

    file("xattrs", "with attributes\n");
    xattr("xattrs", "user.comment", "a user attribute");
    xattr("xattrs", "user.empty", "");
    xattr("xattrs", "user.big", std::string(600, 'x'));
    xattr("xattrs", "trusted.secret", "trusted value");
    xattr("xattrs", "security.mltest", "security value");
    xattr("nested", "user.folder", "on a folder");
    xattr("sym/rel", "trusted.onlink", "on a link");

    dir("acl");
    file("acl/file", "acl\n", 0640);
    acl("acl/file", "u:1234:r,g:2345:rw");
    dir("acl/dir", 0750);
    acl("acl/dir", "u:1234:rx");
    acl("acl/dir", "u:1234:rwx,g:2345:rx", true);
    // Made after the default ACL is set, so that it inherits from it.
    file("acl/dir/inherits", "inherits\n");

    dir("bin");
    file("bin/suid", "#!/bin/sh\n", 0755);
    // Mode and capability follow the owner change, which would otherwise strip them.
    owner("bin/suid", 1000, 1000);
    mode("bin/suid", 04755);
    capability("bin/suid", "cap_net_raw+ep");
    file("bin/sgid", "sgid\n", 02755);
    dir("bin/sgiddir", 02775);
    file("bin/sticky-owned", "owned\n");
    owner("bin/sticky-owned", 1234, 5678);
    dir("bin/tmp", 01777);
    owner("special/fifo", 4321, 4321);
    owner("sym/abs", 2000, 2000);

    dir("odd");
    // The last two names look alike on screen but are different byte strings, a composed and a
    // decomposed accent, and must stay two files.
    for (const char* n :
         {"with space", "'single'", "\"double\"", "new\nline", "$(touch pwned)", "-leading-dash", "\xff\xfe not utf8",
          "tab\tname", "back\\slash", "*glob?[x]", "caf\xc3\xa9", "cafe\xcc\x81"}) {
        file(std::string("odd/") + n, std::string("name: ") + n + "\n");
    }
    dir("odd/-dir with space");
    file("odd/-dir with space/x", "x\n");

    // A path well beyond 1,024 bytes, below the system's limit.
    std::string longRel = "long";
    dir(longRel);
    // Each name of 200 bytes fits the usual limit of 255 for one name; nine of them bring the
    // relative path of the leaf to 1822 bytes.
    for (int i = 0; i < 9; ++i) {
        longRel += "/" + std::string(200, static_cast<char>('a' + i));
        dir(longRel);
    }
    file(longRel + "/leaf.txt", "far away\n");

    dir("flags");
    file("flags/immutable", "cannot change\n");
    file("flags/append", "append only\n");
    file("flags/nodump", "no dump\n");
    dir("flags/idir");
    file("flags/idir/inside", "inside\n");
    // Flags come after the contents: an immutable file can't be written and an immutable folder
    // takes no new entries.
    flags("flags/immutable", "i");
    flags("flags/append", "a");
    flags("flags/nodump", "d");
    flags("flags/idir", "i");

    times("small.txt", 1600000000, 123456789);
    times("nested/a/mid.txt", 1500000000, 987654321);
    times("sym/dangling", 1400000000, 5);
}

// Fills one folder before starting the next: 250 files at 100 per folder give d0 and d1 full and
// d2 with 50. perFolder must be at least 1, since otherwise made never reaches count.
void TreeBuilder::buildBulkTree(const std::string& rel, uint64_t count, unsigned perFolder, unsigned seed) {
    dir(rel);
    static const uint64_t sizes[] = {0, 100, 1000, 3000, 8000, 20000, 500, 60000};
    uint64_t made = 0;
    for (unsigned d = 0; made < count; ++d) {
        std::string folder = rel + "/d" + std::to_string(d);
        dir(folder);
        for (unsigned i = 0; i < perFolder && made < count; ++i, ++made) {
            // The seed shifts the start of the cycle: with seed 1 the first file has 100 bytes and
            // the eighth is empty.
            uint64_t size = sizes[(made + seed) % 8];
            std::string name = folder + "/f" + std::to_string(i);
            file(name, pattern(size, static_cast<unsigned>(made + seed)));
        }
    }
}

// Works as far as it can: items that can't be opened are passed over and a walk error ends the
// loop without an exception.
void TreeBuilder::clearFlags(const fs::path& root) {
    std::error_code ec;
    auto clearOne = [](const fs::path& p) {
        platform::UniqueFd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return;
        int f = 0;
        if (ioctl(fd.get(), FS_IOC_GETFLAGS, &f) == 0 && (f & kFlagMask)) {
            // No-dump stays set, as it does not hinder changing or deleting.
            f &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
            ioctl(fd.get(), FS_IOC_SETFLAGS, &f);
        }
    };
    clearOne(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The type tests below follow links, so links are skipped first to keep the walk to the
        // tree's own items.
        if (it->is_symlink(ec)) continue;
        if (it->is_regular_file(ec) || it->is_directory(ec)) clearOne(it->path());
    }
}

}  // namespace mltest
