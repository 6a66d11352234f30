// Tree tool of the copy benchmark:
//   mlbenchtree build ROOT ITEMS      a tree of about ITEMS items (folders of
//                                     100, files of mixed small sizes, some
//                                     links and hard links)
//   mlbenchtree mutate ROOT PERCENT SEED
//                                     edits that share of the files
//   mlbenchtree statwalk ROOT...      a bare walk that looks at every item
//                                     (getdents64 and fstatat), the floor of
//                                     an update that finds nothing to do
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The users of this table index it with % 8, so a change in its length must be made there too.
const unsigned kSizes[] = {0, 100, 300, 700, 1500, 3000, 6000, 12000};

// The bytes depend only on size and seed, so equal arguments give equal files. An existing file is
// truncated and rewritten in place; a failed open or write ends the program.
void writeFile(const std::string& p, size_t size, unsigned seed) {
    static std::string buf;
    buf.resize(size);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the upper bits, since the low bits of such a generator repeat after short periods.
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

// Folders and links count as items too. For 250: t0 and d0 make 2, their 100 entries 102, d1 with
// its entries 203, d2 204, and 46 more files reach 250. It can end one over, as ITEMS 1 still
// makes both t0 and d0. ROOT must already exist.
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
                // file2 was made earlier in this loop. Both names now have a link count of 2, so
                // mutate leaves them alone.
                link((dir + "/file2").c_str(), f.c_str());
                continue;
            }
            // 7 and 8 share no factor, so consecutive items run through all eight sizes: item 2
            // gets index 6, item 3 index 5.
            writeFile(f, kSizes[(made * 7) % 8], static_cast<unsigned>(made));
        }
    }
    return 0;
}

int mutate(const std::string& root, double percent, unsigned seed) {
    long seen = 0, changed = 0;
    // The share becomes a whole step: 5 percent is every 20th file, 30 percent every 3rd. Shares
    // above 100 give 0, which like 0 percent edits nothing.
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
            // Links are left out, since writing to a file with several names would change it under
            // all of them.
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1) continue;
            // The seed shifts the choice: with a step of 20 and seed 1, the 19th, 39th and 59th
            // files are edited. Which files these are depends on the order readdir delivers.
            if (every && (++seen + seed) % every == 0) {
                // No two sizes in the table differ by 10, so a file fresh from build always
                // changes its size, for instance from 700 to 710.
                writeFile(p, kSizes[(seen + seed) % 8] + 10, seed + static_cast<unsigned>(seen));
                ++changed;
            }
        }
        closedir(d);
    }
    printf("%ld\n", changed);
    return 0;
}

// Counts the items below dirfd, not the folder itself. The caller keeps ownership of dirfd and
// closes it.
long walk(int dirfd) {
    alignas(8) char buf[64 * 1024];
    long n = 0;
    std::vector<std::string> subdirs;
    for (;;) {
        long k = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        // 0 is the end of the folder and a negative value an error; both end the listing with what
        // was counted so far.
        if (k <= 0) break;
        for (long off = 0; off < k;) {
            auto* e = reinterpret_cast<struct dirent64*>(buf + off);
            off += e->d_reclen;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            ++n;
            // The name is copied because the next read overwrites the buffer.
            if (S_ISDIR(st.st_mode)) subdirs.emplace_back(e->d_name);
        }
    }
    for (auto& s : subdirs) {
        // Opened relative to its parent, so no full path is built or resolved again. One
        // descriptor stays open per level of depth.
        int fd = openat(dirfd, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        n += walk(fd);
        close(fd);
    }
    return n;
}

}  // namespace

// Too few arguments or an unknown word lead to the usage text and status 2. A ROOT that statwalk
// cannot open ends it with status 1 and no total.
int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "build")) return build(argv[2], atol(argv[3]));
    if (argc >= 5 && !strcmp(argv[1], "mutate"))
        return mutate(argv[2], atof(argv[3]), static_cast<unsigned>(atoi(argv[4])));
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
    fprintf(stderr, "usage: mlbenchtree build ROOT ITEMS | mutate ROOT PERCENT SEED | statwalk ROOT...\n");
    return 2;
}
