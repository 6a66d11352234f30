/*
 * Walks source and target together by relative path and collects every difference it finds as text
 * instead of stopping at the first. For each item it checks presence and type, then metadata, then
 * the content that suits the type; a missing item or a changed type ends that branch. Non-folders
 * are noted by inode on the way, because hard-link groups can be judged only when the whole walk
 * is done.
 */
#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/base/UniqueFd.h"
#include "tests/support/TreeBuilder.h"

namespace mltest {

namespace {

struct Item {
    struct stat st {};
};

// Sorted, because readdir's order depends on the file system and the differences should come in a
// stable order. A folder that can't be opened gives an empty list.
std::vector<std::string> listDir(const std::string& p) {
    std::vector<std::string> v;
    DIR* d = opendir(p.c_str());
    if (!d) return v;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        v.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// Keeps names that start with one of three namespaces. ACLs, which Linux shows under system.* and
// XFS also under the two SGI names, are left out here since aclText compares them.
bool copyableXattr(const std::string& n) {
    if (n == "trusted.SGI_ACL_FILE" || n == "trusted.SGI_ACL_DEFAULT") return false;
    return n.rfind("user.", 0) == 0 || n.rfind("trusted.", 0) == 0 || n.rfind("security.", 0) == 0;
}

// Asks for the size first, then fetches. The l-calls read a link's own attributes.
std::map<std::string, std::string> xattrsOf(const std::string& p) {
    std::map<std::string, std::string> m;
    ssize_t n = llistxattr(p.c_str(), nullptr, 0);
    if (n <= 0) return m;
    std::string names(static_cast<size_t>(n), '\0');
    n = llistxattr(p.c_str(), names.data(), names.size());
    if (n <= 0) return m;
    // The names lie back to back, each ended by a zero byte: for "user.a" and "user.b" i goes from
    // 0 to 7 to 14.
    for (size_t i = 0; i < static_cast<size_t>(n);) {
        std::string name(names.data() + i);
        i += name.size() + 1;
        if (!copyableXattr(name)) continue;
        ssize_t k = lgetxattr(p.c_str(), name.c_str(), nullptr, 0);
        std::string v(k > 0 ? static_cast<size_t>(k) : 0, '\0');
        if (k > 0) k = lgetxattr(p.c_str(), name.c_str(), v.data(), v.size());
        // An empty value is kept as an entry, so it differs from a missing attribute. The substr
        // trims a value that shrank between the two calls.
        m[name] = k >= 0 ? v.substr(0, static_cast<size_t>(k)) : "<unreadable>";
    }
    return m;
}

// Returns an empty text when the list says no more than the mode bits, or when there is no default
// list, so such an item equals one without an ACL. The mode itself is compared elsewhere.
std::string aclText(const std::string& p, acl_type_t type) {
    acl_t a = acl_get_file(p.c_str(), type);
    if (!a) return {};
    std::string s;
    bool minimal = type == ACL_TYPE_ACCESS ? acl_equiv_mode(a, nullptr) == 0 : acl_entries(a) <= 0;
    if (!minimal) {
        // Numeric ids keep the text independent of the user database. The text is allocated by the
        // library and needs its own acl_free.
        char* t = acl_to_any_text(a, nullptr, ',', TEXT_NUMERIC_IDS);
        if (t) {
            s = t;
            acl_free(t);
        }
    }
    acl_free(a);
    return s;
}

// An item that can't be opened gives -1; a file system without flag support gives 0, the same as
// no flags set. Other bits are masked out because they can differ by file system, as the extents
// flag does.
int flagsOf(const std::string& p) {
    platform::UniqueFd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return -1;
    int f = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &f) != 0) f = 0;
    return f & (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
}

bool sameData(const std::string& a, const std::string& b) {
    platform::UniqueFd fileA(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fileB(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    const int fa = fileA.get(), fb = fileB.get();
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        ssize_t na = read(fa, ba.data(), ba.size());
        ssize_t nb = 0;
        // A read may return less than asked, so the second file is read until it matches the first
        // one's count or ends.
        while (nb < na) {
            ssize_t k = read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
            if (k <= 0) break;
            nb += k;
        }
        // A read error on the first file gives na = -1 against nb = 0, so the length test already
        // decides and memcmp never gets a negative size.
        if (na != nb || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) same = false;
        if (na <= 0) break;
    }
    if (same) {
        char c;
        // The loop ends with the first file, so one more read shows whether the second is longer.
        if (read(fb, &c, 1) != 0) same = false;
    }
    return same;
}

// Every hole of the source (in whole 4 KiB blocks) must be a hole on the target.
std::string holesKept(const std::string& a, const std::string& b, off_t size) {
    platform::UniqueFd fileA(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fileB(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    const int fa = fileA.get(), fb = fileB.get();
    std::string r;
    off_t pos = 0;
    while (fa >= 0 && fb >= 0 && pos < size) {
        // The end of a file counts as a hole, so a result at size or beyond means that no real
        // hole is left.
        off_t hole = lseek(fa, pos, SEEK_HOLE);
        if (hole < 0 || hole >= size) break;
        // Fails when no data follows, which means the hole runs to the end of the file.
        off_t data = lseek(fa, hole, SEEK_DATA);
        off_t end = data < 0 ? size : data;
        // Rounds inwards to whole blocks: a hole from 5000 to 20000 is checked from 8192 to 16384,
        // and one without a whole block is skipped.
        off_t h0 = (hole + 4095) & ~off_t(4095), h1 = end & ~off_t(4095);
        if (h1 > h0) {
            // The next data on the target must not start before the hole's end; a failed seek
            // means only hole follows.
            off_t d = lseek(fb, h0, SEEK_DATA);
            if (d >= 0 && d < h1) {
                r = "hole at " + std::to_string(h0) + "+" + std::to_string(h1 - h0) + " filled on target";
                break;
            }
        }
        if (data < 0) break;
        pos = data;
    }
    return r;
}

class Comparer {
public:
    Comparer(std::string a, std::string b, const CompareOptions& o) : a_(std::move(a)), b_(std::move(b)), o_(o) {}

    // Groups come second because they use the maps the walk fills. Results pile up in the members,
    // so an object serves for one run.
    std::vector<std::string> run() {
        compareItem("");
        if (o_.compareHardLinks) compareGroups();
        return diffs_;
    }

private:
    void diff(const std::string& rel, const std::string& what) {
        diffs_.push_back((rel.empty() ? "." : rel) + ": " + what);
    }

    // No leading slash at the root, so the result matches the relative paths in
    // CompareOptions::ignored.
    static std::string join(const std::string& rel, const std::string& n) { return rel.empty() ? n : rel + "/" + n; }

    // Compares one item and, for a folder, calls itself for its children. The empty path stands
    // for the two roots.
    void compareItem(const std::string& rel) {
        std::string pa = rel.empty() ? a_ : a_ + "/" + rel, pb = rel.empty() ? b_ : b_ + "/" + rel;
        struct stat sa {
        }, sb{};
        if (lstat(pa.c_str(), &sa) != 0) return diff(rel, "source unreadable");
        if (lstat(pb.c_str(), &sb) != 0) return diff(rel, "missing on target");
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return diff(rel, "type differs");
        bool root = rel.empty();
        // Leaving out the root's metadata still compares everything inside it.
        bool meta = !root || o_.compareRootMetadata;
        if (meta) {
            // The message prints modes in decimal: 0644 against 0600 reads as "mode 420 vs 384".
            if (!S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777))
                diff(rel, "mode " + std::to_string(sa.st_mode & 07777) + " vs " + std::to_string(sb.st_mode & 07777));
            if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid) diff(rel, "owner differs");
            // Nanoseconds are printed without padding, so ".5" means 5 ns, not half a second.
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec)
                diff(rel, "mtime " + std::to_string(sa.st_mtim.tv_sec) + "." + std::to_string(sa.st_mtim.tv_nsec) +
                              " vs " + std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec));
            if (o_.compareXattrs && xattrsOf(pa) != xattrsOf(pb)) diff(rel, "extended attributes differ");
            if (o_.compareACLs && !S_ISLNK(sa.st_mode)) {
                if (aclText(pa, ACL_TYPE_ACCESS) != aclText(pb, ACL_TYPE_ACCESS)) diff(rel, "access ACL differs");
                if (S_ISDIR(sa.st_mode) && aclText(pa, ACL_TYPE_DEFAULT) != aclText(pb, ACL_TYPE_DEFAULT))
                    diff(rel, "default ACL differs");
            }
            if (o_.compareFlags && (S_ISREG(sa.st_mode) || S_ISDIR(sa.st_mode)) && flagsOf(pa) != flagsOf(pb))
                diff(rel, "flags differ");
        }
        if (S_ISREG(sa.st_mode)) {
            // Reports one content difference at most, the coarsest first. Holes are checked only
            // once sizes are equal, so one size holds for both files.
            if (sa.st_size != sb.st_size)
                diff(rel, "size differs");
            else if (!sameData(pa, pb))
                diff(rel, "data differs");
            else if (o_.compareHoles) {
                std::string h = holesKept(pa, pb, sa.st_size);
                if (!h.empty()) diff(rel, h);
            }
        } else if (S_ISLNK(sa.st_mode)) {
            char x[4096], y[4096];
            ssize_t nx = readlink(pa.c_str(), x, sizeof x), ny = readlink(pb.c_str(), y, sizeof y);
            // readlink adds no final zero, so lengths are compared before bytes; max() turns a
            // shared -1 into a length of 0.
            if (nx != ny || memcmp(x, y, static_cast<size_t>(std::max<ssize_t>(nx, 0))) != 0)
                diff(rel, "link text differs");
        } else if (S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) {
            if (sa.st_rdev != sb.st_rdev) diff(rel, "device number differs");
        }
        // Folders stay out of the groups, as their link count can reflect subfolders. The target
        // inode is stored even at link count 1, since a group that was broken up may look like
        // that.
        if (!S_ISDIR(sa.st_mode)) {
            if (sa.st_nlink > 1) groupsA_[sa.st_ino].push_back(rel);
            if (sb.st_nlink > 1) groupsB_[sb.st_ino].push_back(rel);
            inoB_[rel] = sb.st_ino;
            return;
        }
        auto na = listDir(pa), nb = listDir(pb);
        std::set<std::string> inA(na.begin(), na.end());
        for (auto& n : na) {
            std::string r = join(rel, n);
            // Root names apply at the top level only, ignored paths at any depth; a skipped folder
            // takes its whole subtree with it.
            if ((root && o_.rootNamesIgnored.count(n)) || o_.ignored.count(r)) continue;
            compareItem(r);
        }
        if (!o_.targetMayHaveExtra) {
            for (auto& n : nb) {
                std::string r = join(rel, n);
                if ((root && o_.rootNamesIgnored.count(n)) || o_.ignored.count(r)) continue;
                // A folder only the target has is reported once, without its contents.
                if (!inA.count(n)) diff(r, "only on target");
            }
        }
    }

    // Checks both directions: source groups must stay together, and items separate in the source
    // must stay separate.
    void compareGroups() {
        for (auto& [ino, paths] : groupsA_) {
            // If three linked source paths have target inodes 40, 40 and 41, the set holds two
            // values and the group is split. Paths not recorded on the target are left out, as the
            // walk has reported them.
            std::set<ino_t> targets;
            for (auto& p : paths) {
                auto it = inoB_.find(p);
                if (it != inoB_.end()) targets.insert(it->second);
            }
            if (targets.size() > 1) diff(paths.front(), "hard-link group split on target");
        }
        // Items the source keeps apart must not share a target file.
        std::map<std::string, ino_t> inoA;
        for (auto& [ino, paths] : groupsA_)
            for (auto& p : paths) inoA[p] = ino;
        for (auto& [ino, paths] : groupsB_) {
            std::set<std::string> sourceGroups;
            for (auto& p : paths) {
                auto it = inoA.find(p);
                // A path outside the source's groups counts as a group of its own, so two such
                // paths linked on the target make two source groups.
                sourceGroups.insert(it == inoA.end() ? "single:" + p : std::to_string(it->second));
            }
            // Paths only the target has do not count.
            size_t known = 0;
            for (auto& p : paths) known += inoA.count(p) || !o_.targetMayHaveExtra;
            if (sourceGroups.size() > 1 && known > 1) diff(paths.front(), "target links items the source keeps apart");
        }
    }

    std::string a_, b_;
    // Held by reference, so the options must outlive the object; compareTrees uses it within one
    // expression.
    const CompareOptions& o_;
    std::vector<std::string> diffs_;
    // Keyed by inode number alone, which is unique only within one file system.
    std::map<ino_t, std::vector<std::string>> groupsA_, groupsB_;
    std::map<std::string, ino_t> inoB_;
};

}  // namespace

std::vector<std::string> compareTrees(const fs::path& source, const fs::path& target, const CompareOptions& o) {
    return Comparer(source.string(), target.string(), o).run();
}

// With 25 differences and max 20, the first 20 are joined and "; ... (25 in all)" follows; an
// empty list gives an empty string.
std::string describeDifferences(const std::vector<std::string>& d, size_t max) {
    std::string s;
    for (size_t i = 0; i < d.size() && i < max; ++i) s += (i ? "; " : "") + d[i];
    if (d.size() > max) s += "; ... (" + std::to_string(d.size()) + " in all)";
    return s;
}

}  // namespace mltest
