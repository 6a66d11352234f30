// Tree tool of the copy benchmark:
//   mlbenchtree build ROOT ITEMS      a tree of about ITEMS items (folders of
//                                     100, files of mixed small sizes, some
//                                     links and hard links)
//   mlbenchtree build-deep ROOT ITEMS a deeper tree of about ITEMS items:
//                                     folders of 20 to 40 files of 0 to 64
//                                     KiB down to 14 levels, half of them
//                                     without subfolders, hard-link groups,
//                                     symbolic links, user attributes and
//                                     ACLs on some items, a few 8 MiB and
//                                     sparse 256 MiB files
//   mlbenchtree mutate ROOT PERCENT SEED
//                                     changes about that share of the files:
//                                     appends to PERCENT of them, and for
//                                     every 2,000 appended touches 500,
//                                     deletes 300 and adds 300
//   mlbenchtree statwalk ROOT...      a bare walk that looks at every item
//                                     (getdents64 and fstatat), the floor of
//                                     an update that finds nothing to do
//   mlbenchtree warm ROOT...          the same walk, reading every item's
//                                     attributes too: what an update reads
//                                     is in the caches afterwards
//   mlbenchtree compare SOURCE TARGET prints the differences of a copy and
//                                     fails when there is one
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TreeBuilder.h"

namespace {

const unsigned kSizes[] = {0, 100, 300, 700, 1500, 3000, 6000, 12000};

void writeFile(const std::string& p, size_t size, unsigned seed) {
    static std::string buf;
    buf.resize(size);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        buf[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(p.c_str());
        exit(1);
    }
    if (size && write(fd, buf.data(), size) != static_cast<ssize_t>(size)) {
        perror("write");
        exit(1);
    }
    close(fd);
}

int build(const std::string& root, long items) {
    long made = 0;
    for (long d = 0; made < items; ++d) {
        std::string top = root + "/t" + std::to_string(d / 100);
        if (d % 100 == 0) {
            mkdir(top.c_str(), 0755);
            ++made;
        }
        std::string dir = top + "/d" + std::to_string(d % 100);
        mkdir(dir.c_str(), 0755);
        ++made;
        for (int i = 0; i < 100 && made < items; ++i, ++made) {
            std::string f = dir + "/file" + std::to_string(i);
            if (i == 97) {
                symlink("file1", f.c_str());
                continue;
            }
            if (i == 98) {
                link((dir + "/file2").c_str(), f.c_str());
                continue;
            }
            writeFile(f, kSizes[(made * 7) % 8], static_cast<unsigned>(made));
        }
    }
    return 0;
}

// A small deterministic generator, so that every run builds the same tree.
struct Random {
    uint64_t x;
    explicit Random(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
    unsigned next(unsigned n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<unsigned>(x % n);
    }
};

const unsigned kDeepSizes[] = {0, 200, 1024, 3000, 6000, 12000, 24000, 40000, 65536};

// An access ACL only: a default one would pass on to everything made below.
void setAcl(const std::string& p, bool folder) {
    acl_t a =
        acl_from_text(folder ? "u::rwx,u:1001:r-x,g::r-x,m::r-x,o::r-x" : "u::rw-,u:1001:r--,g::r--,m::r--,o::r--");
    if (!a) return;
    if (acl_set_file(p.c_str(), ACL_TYPE_ACCESS, a) != 0) {
        perror(p.c_str());
        exit(1);
    }
    acl_free(a);
}

void setXattr(const std::string& p, unsigned n) {
    std::string v = "value " + std::to_string(n);
    if (lsetxattr(p.c_str(), "user.mlbench", v.data(), v.size(), 0) != 0) {
        perror(p.c_str());
        exit(1);
    }
}

// A file of `size` bytes with data only in its first and its middle MiB.
void writeSparse(const std::string& p, off_t size) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(p.c_str());
        exit(1);
    }
    std::string mib(1 << 20, 'x');
    if (pwrite(fd, mib.data(), mib.size(), 0) != static_cast<ssize_t>(mib.size()) ||
        pwrite(fd, mib.data(), mib.size(), size / 2) != static_cast<ssize_t>(mib.size()) || ftruncate(fd, size) != 0) {
        perror("write");
        exit(1);
    }
    close(fd);
}

struct DeepBuilder {
    long items, made = 0, files = 0, folders = 0;
    Random r{7};

    void folder(const std::string& dir, int depth) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            perror(dir.c_str());
            exit(1);
        }
        ++made;
        if (++folders % 7 == 0) setAcl(dir, true);
        unsigned n = 20 + r.next(21);
        std::string first;
        for (unsigned i = 0; i < n && made < items; ++i, ++made) {
            std::string f = dir + "/f" + std::to_string(i);
            ++files;
            if (i == 5) {
                symlink("f0", f.c_str());
                continue;
            }
            if (i == 9 || i == 10) {  // a group of three: f8, f9, f10
                if (link((dir + "/f8").c_str(), f.c_str()) != 0) {
                    perror(f.c_str());
                    exit(1);
                }
                continue;
            }
            if (files % 25000 == 0)
                writeFile(f, 8u << 20, static_cast<unsigned>(made));
            else if (files % 100000 == 50000)
                writeSparse(f, off_t(256) << 20);
            else
                writeFile(f, kDeepSizes[r.next(9)], static_cast<unsigned>(made));
            if (files % 13 == 0) setXattr(f, static_cast<unsigned>(files));
            if (files % 29 == 0) setAcl(f, false);
        }
        if (depth >= 14 || made >= items) return;
        // Half the folders have no subfolder; the others two or three.
        unsigned subs = r.next(2) ? 2 + r.next(2) : 0;
        for (unsigned s = 0; s < subs && made < items; ++s) folder(dir + "/s" + std::to_string(s), depth + 1);
    }
};

int buildDeep(const std::string& root, long items) {
    DeepBuilder b{items};
    for (long top = 0; b.made < items; ++top) b.folder(root + "/p" + std::to_string(top), 1);
    return 0;
}

int mutate(const std::string& root, double percent, unsigned seed) {
    long seen = 0, changed = 0;
    long every = percent > 0 ? static_cast<long>(100.0 / percent) : 0;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string dir = stack.back();
        stack.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(p);
                continue;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1) continue;
            // Per 2,000 appended files: 500 touched, 300 deleted, 300 added.
            if (!every) continue;
            long k = (++seen + seed) % (every * 20);
            if (k % every == 0) {
                int fd = open(p.c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || write(fd, "appended\n", 9) != 9) {
                    perror(p.c_str());
                    exit(1);
                }
                close(fd);
                ++changed;
            } else if (k % every == 1 && k < every * 5) {
                struct timeval now[2];
                gettimeofday(&now[0], nullptr);
                now[1] = now[0];
                if (utimes(p.c_str(), now) != 0) {
                    perror(p.c_str());
                    exit(1);
                }
                ++changed;
            } else if (k % every == 2 && k < every * 3) {
                if (unlink(p.c_str()) != 0) {
                    perror(p.c_str());
                    exit(1);
                }
                ++changed;
            } else if (k % every == 3 && k < every * 3) {
                writeFile(p + ".new" + std::to_string(seed), kSizes[(seen + seed) % 8] + 10,
                          seed + static_cast<unsigned>(seen));
                ++changed;
            }
        }
        closedir(d);
    }
    printf("%ld\n", changed);
    return 0;
}

// Reads every attribute of the item, so that a later walk finds them cached.
void readXattrs(int dirfd, const char* name) {
    std::string p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    char names[4096], value[4096];
    ssize_t n = llistxattr(p.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1)
        lgetxattr(p.c_str(), names + i, value, sizeof value);
}

bool g_withXattrs = false;

long walk(int dirfd) {
    alignas(8) char buf[64 * 1024];
    long n = 0;
    std::vector<std::string> subdirs;
    for (;;) {
        long k = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (k <= 0) break;
        for (long off = 0; off < k;) {
            auto* e = reinterpret_cast<struct dirent64*>(buf + off);
            off += e->d_reclen;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (g_withXattrs) readXattrs(dirfd, e->d_name);
            ++n;
            if (S_ISDIR(st.st_mode)) subdirs.emplace_back(e->d_name);
        }
    }
    for (auto& s : subdirs) {
        int fd = openat(dirfd, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        n += walk(fd);
        close(fd);
    }
    return n;
}

// The comparer looks at one item after the other; the trees' top-level
// folders are compared side by side, each as a tree of its own (the
// benchmark's trees keep hard-link groups within a folder). A root that
// holds anything but folders is compared whole.
std::vector<std::string> compareInParallel(const std::string& source, const std::string& target) {
    namespace fs = std::filesystem;
    mltest::CompareOptions whole;
    std::vector<std::string> names;
    for (const fs::path& root : {fs::path(source), fs::path(target)}) {
        for (const auto& e : fs::directory_iterator(root)) {
            std::string n = e.path().filename().string();
            if (whole.rootNamesIgnored.count(n)) continue;
            if (!e.is_directory() || e.is_symlink()) return mltest::compareTrees(source, target);
            if (root == fs::path(source)) names.push_back(n);
        }
    }
    auto rootOnly = whole;
    rootOnly.ignored.insert(names.begin(), names.end());
    std::vector<std::string> diffs = mltest::compareTrees(source, target, rootOnly);
    std::mutex mutex;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 2); ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < names.size();) {
                mltest::CompareOptions below;
                below.rootNamesIgnored.clear();
                auto d = mltest::compareTrees(fs::path(source) / names[i], fs::path(target) / names[i], below);
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& x : d) diffs.push_back(names[i] + "/" + x);
            }
        });
    }
    for (auto& t : threads) t.join();
    return diffs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "build")) return build(argv[2], atol(argv[3]));
    if (argc >= 4 && !strcmp(argv[1], "build-deep")) return buildDeep(argv[2], atol(argv[3]));
    if (argc >= 4 && !strcmp(argv[1], "compare")) {
        auto d = compareInParallel(argv[2], argv[3]);
        for (auto& x : d) printf("%s\n", x.c_str());
        return d.empty() ? 0 : 1;
    }
    if (argc >= 5 && !strcmp(argv[1], "mutate"))
        return mutate(argv[2], atof(argv[3]), static_cast<unsigned>(atoi(argv[4])));
    if (argc >= 3 && !strcmp(argv[1], "warm")) {
        g_withXattrs = true;
        argv[1] = const_cast<char*>("statwalk");
    }
    if (argc >= 3 && !strcmp(argv[1], "statwalk")) {
        long total = 0;
        for (int i = 2; i < argc; ++i) {
            int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                perror(argv[i]);
                return 1;
            }
            total += walk(fd);
            close(fd);
        }
        printf("%ld\n", total);
        return 0;
    }
    fprintf(stderr,
            "usage: mlbenchtree build|build-deep ROOT ITEMS | mutate ROOT PERCENT SEED | statwalk|warm ROOT... |\n"
            "       compare SOURCE TARGET\n");
    return 2;
}
