#include "copyengine/walk/CloneController.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "copyengine/item/CopyFile.h"
#include "copyengine/item/FolderNames.h"
#include "copyengine/item/ItemFlags.h"
#include "copyengine/item/MLFSItemInfoACL.h"
#include "copyengine/item/RegularFile.h"
#include "copyengine/item/Xattrs.h"
#include "copyengine/prune/ForwardDeleter.h"
#include "copyengine/prune/TargetRemover.h"
#include "copyengine/support/EngineIO.h"
#include "copyengine/support/FatalStop.h"
#include "copyengine/support/Tools.h"
#include "platform/base/Posix.h"
#include "platform/base/ScopeExit.h"
#include "platform/base/UniqueFd.h"

namespace mlcopy {

namespace {}  // namespace

CloneController::CloneController(EngineSettings settings)
    : s_(std::move(settings)),
      metadata_(s_),
      remover_([this](const ItemStat& st) { return onTarget(st); }, [this](int err) { return ignored(err); },
               [this] { ++epoch_; }) {}

CloneController::~CloneController() = default;

// The mount tells the volume; the device number does not, since each btrfs
// subvolume has its own. Without mount ids the device has to do.
bool CloneController::onSource(const ItemStat& st) const {
    return st.mntId && sourceMnt_ ? st.mntId == sourceMnt_ : st.dev == sourceDev_;
}

bool CloneController::onTarget(const ItemStat& st) const {
    return st.mntId && targetMnt_ ? st.mntId == targetMnt_ : st.dev == targetDev_;
}

bool CloneController::ignored(int err) const { return metadata_.ignored(err); }

std::string CloneController::relSource(size_t len) const {
    if (len <= sourceMountLen_) return {};
    size_t start = sourceMountLen_;
    if (srcPath_[start] == '/') ++start;
    return srcPath_.substr(start, len - start);
}

// Threads beside the walk: enough to keep several folders read ahead and a
// few copies going, not so many that they crowd a loaded machine.
static unsigned workerCount() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n / 2, 2u, 6u);
}

void CloneController::cloneVolume(const MountedVolume& source, const MountedVolume& target,
                                  const std::string* scriptPath, int targetRootFd) {
    // A fatal error on another thread stops the walk before the program ends.
    StopEnrolment walkEnrolment;
    counter_ = {};
    sourceMount_ = source.mountPath;
    sourceMountLen_ = sourceMount_.size();
    targetMount_ = target.mountPath;
    if (targetMount_.size() > 1 && targetMount_.back() == '/') targetMount_.pop_back();
    targetSupportsHardLinks_ = target.supportsHardLinks;
    targetCaseSensitive_ = target.caseSensitive;
    nanoTimes_ = source.keepsNanoseconds && target.keepsNanoseconds;
    targetName_ = target.name;
    targetRootFd_ = targetRootFd;

    DirectiveLoader loader(sourceMount_, s_.bundleCopyScripts);
    directives_ = loader.loadDirectives(scriptPath);
    insertSpecialPreserveItems(directives_, sourceMount_, targetMount_);
    insertSpecialIgnoreItems(directives_, sourceMount_);
    for (auto& [k, v] : directives_) {
        for (size_t p = k.find('/'); p != std::string::npos; p = k.find('/', p + 1))
            directiveAncestors_[p == 0 ? std::string("/") : k.substr(0, p)] = true;
    }

    sourceRootFd_ = open(sourceMount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sourceRootFd_ < 0) fatalErr(1, false, "Failed to retrieve file system hierchy for %s", sourceMount_.c_str());

    progress_ = std::make_unique<ProgressReporter>(
        counter_, s_.reportProgress, stdout, [] { return static_cast<int64_t>(time(nullptr)); },
        [this] {
            auto v = volumeStats(sourceRootFd_);
            return v ? v->usedBlocks512 : -1;
        });
    if (auto st = volumeStats(sourceRootFd_)) {
        counter_.total.blocks = st->usedBlocks512;
        counter_.total.files = st->usedInodes;
    }
    progress_->setPendingBlocks([this] { return pendingBlocks_.load(std::memory_order_relaxed); });
    walkThread_ = std::this_thread::get_id();
    progress_->report(0.001f);
    s_.shouldCopyACLs = s_.shouldCopyACLs && source.supportsACLs && target.supportsACLs;

    ItemStat rs, ts;
    if (!statAt(sourceRootFd_, "", rs) || rs.dev == 0) {
        errLine("Source volume real device id (%i) is invalid.  Please restart your Mac and try again", -1);
        exit(1);
    }
    if (!statAt(targetRootFd_, "", ts) || ts.dev == 0) {
        errLine("Target volume real device id (%i) is invalid.  Please restart your Mac and try again", -1);
        exit(1);
    }
    sourceDev_ = rs.dev;
    targetDev_ = ts.dev;
    sourceMnt_ = rs.mntId;
    targetMnt_ = ts.mntId;

    // The root is handled as an entry of a virtual parent that holds it alone.
    srcPath_.reserve(PATH_MAX + 256);
    tgtPath_.reserve(PATH_MAX + 256);
    srcPath_ = sourceMount_;
    tgtPath_ = targetMount_;
    Level top;
    top.srcLen = srcPath_.size();
    top.tgtLen = tgtPath_.size();
    top.sfd = -1;
    top.depth = -1;
    top.tfd = -1;
    Entry root;
    root.st = rs;
    folderPreOrder(top, root, COPY);

    // What the target took is in its cache, not yet on its disk: a device
    // that fails the write-back would leave a copy that reads back wrong
    // after a run that said it succeeded.
    if (syncfs(targetRootFd_) != 0) {
        int err = errno;
        errLine("%s: %s", strerror(err), targetMount_.c_str());
        errno = err;
        fatalErrx(1, true, "Error copying %s to %s of type %i due to error %i", sourceMount_.c_str(),
                  targetMount_.c_str(), K_D, err);
    }
    if (s_.reportProgress) progress_->report(1.0f);
    progress_->report(-1.0f);
    linkMap_.clear();
    inodeMap_.clear();
    close(sourceRootFd_);
    sourceRootFd_ = -1;
}

namespace {

// Appends an attribute name list to a folder's shared buffer.
long keepXattrList(long n, const std::string& raw, std::string& into, uint32_t& off) {
    off = static_cast<uint32_t>(into.size());
    if (n > 0) into.append(raw.data(), static_cast<size_t>(n));
    return n;
}

// Folders at least this large have their items' status read on several threads.
constexpr size_t kSplitFolder = 512;

}  // namespace

// Lists the source folder `lst.sfd`, reads the status (and, where the compare
// will want them, the attribute name lists) of its items and of the target
// folder's items, and sorts the items into walk order.
void CloneController::readFolder(Listing& lst, int tfd, bool onWorker) {
    alignas(8) char buf[32 * 1024];  // on the stack: a thread-local array would cost every thread its pages
    lst.entries.clear();
    lst.names.clear();
    lst.xnames.clear();
    bool ok = forEachName(lst.sfd, buf, sizeof buf, [&lst](const char* nm) {
        Entry entry;
        size_t len = strlen(nm);
        entry.nameOff = static_cast<uint32_t>(lst.names.size());
        entry.nameLen = static_cast<uint16_t>(len);
        lst.names.append(nm, len + 1);
        lst.entries.push_back(entry);
    });
    if (!ok) {
        // Nothing of a folder that could not be read whole is walked or deleted.
        lst.listingFailed = true;
        lst.listErr = errno;
        lst.entries.clear();
        return;
    }
    const bool wantX = s_.copyMode == CopyMode::different;
    const size_t n = lst.entries.size();
    auto statRange = [this, &lst, wantX](size_t from, size_t to, std::string& xnames) {
        std::string raw;
        for (size_t i = from; i < to; ++i) {
            Entry& entry = lst.entries[i];
            if (!statAt(lst.sfd, lst.nameOf(entry), entry.st)) {
                entry.statErr = errno;
                continue;
            }
            if (wantX) {
                long k = rawXattrList(XRef::ofEntry(lst.sfd, lst.nameOf(entry)), raw);
                entry.xlen = static_cast<int32_t>(keepXattrList(k, raw, xnames, entry.xoff));
            }
        }
    };
    lst.targets.clear();
    lst.tnames.clear();
    lst.txnames.clear();
    lst.targetsValid = false;
    const bool withTargets = tfd >= 0 && n > 0;
    // A worker splits only large folders; the walk's own thread reads the two
    // sides side by side.
    if (!pool_ || !pool_->hasWorkers() || (n < kSplitFolder && (onWorker || !withTargets))) {
        statRange(0, n, lst.xnames);
        if (withTargets) readTargets(lst, tfd);
    } else {
        const size_t parts =
            n < kSplitFolder ? 1 : std::min<size_t>(pool_->workers() + 1, (n + kSplitFolder - 1) / (kSplitFolder / 2));
        const size_t chunk = (n + parts - 1) / parts;
        std::vector<std::string> xparts(parts);
        std::vector<std::function<void()>> tasks;
        for (size_t p = 0; p < parts; ++p) {
            size_t from = p * chunk, to = std::min(n, from + chunk);
            tasks.emplace_back([&statRange, &xparts, from, to, p] { statRange(from, to, xparts[p]); });
        }
        if (withTargets) tasks.emplace_back([this, &lst, tfd] { readTargets(lst, tfd); });
        pool_->runAll(tasks);
        // One buffer of attribute lists for the folder: shift each part's offsets.
        for (size_t p = 0; p < parts; ++p) {
            uint32_t base = static_cast<uint32_t>(lst.xnames.size());
            lst.xnames += xparts[p];
            size_t from = p * chunk, to = std::min(n, from + chunk);
            for (size_t i = from; i < to; ++i) lst.entries[i].xoff += base;
        }
    }
    const char* base = lst.names.data();
    std::sort(lst.entries.begin(), lst.entries.end(), [base](const Entry& a, const Entry& b) {
        if (!a.statErr && !b.statErr) {
            if (a.st.mtimeSec != b.st.mtimeSec) return a.st.mtimeSec < b.st.mtimeSec;
            if (a.st.mtimeNsec != b.st.mtimeNsec) return a.st.mtimeNsec < b.st.mtimeNsec;
        }
        return strcmp(base + a.nameOff, base + b.nameOff) > 0;  // names descending
    });
}

void CloneController::readTargets(Listing& lst, int tfd) {
    platform::UniqueFd fd(openat(tfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    alignas(8) char buf[32 * 1024];  // on the stack: a thread-local array would cost every thread its pages
    std::vector<TargetEntry> v;
    std::string names, xnames, raw;
    const bool wantX = s_.copyMode == CopyMode::different;
    bool ok = forEachName(fd.get(), buf, sizeof buf, [&](const char* nm) {
        TargetEntry target;
        size_t len = strlen(nm);
        target.nameOff = static_cast<uint32_t>(names.size());
        names.append(nm, len + 1);
        if (!statAt(tfd, nm, target.st)) {
            target.used = true;  // could not be read: looked up for real later
        } else if (wantX) {
            long k = rawXattrList(XRef::ofEntry(tfd, nm), raw);
            target.xlen = static_cast<int32_t>(keepXattrList(k, raw, xnames, target.xoff));
        }
        v.push_back(target);
    });
    fd.reset();
    if (!ok) return;
    const char* base = names.data();
    std::sort(v.begin(), v.end(), [base](const TargetEntry& a, const TargetEntry& b) {
        return strcmp(base + a.nameOff, base + b.nameOff) < 0;
    });
    lst.targets = std::move(v);
    lst.tnames = std::move(names);
    lst.txnames = std::move(xnames);
    lst.targetsValid = true;
}

// A subfolder, read on a worker (or by the walk, when it gets there first):
// source side, and the target folder of the same name with its items when
// there is one; its own subfolders are then handed to the workers next.
void CloneController::runScan(Scan& scan) {
    Listing& lst = scan.lst;
    lst.sfd = openSourceDir(scan.psfd, scan.name.c_str());
    if (lst.sfd < 0) {
        lst.openErr = errno;
        return;
    }
    if (scan.wantTarget && scan.ptfd >= 0) {
        scan.tfd = openTargetDir(scan.ptfd, scan.name.c_str());
        if (scan.tfd >= 0) {
            scan.tstOk = statAt(scan.tfd, "", scan.tst);
            if (s_.shouldCopyACLs) scan.txlen = rawXattrList(XRef::ofFd(scan.tfd), scan.txraw);
        }
    }
    readFolder(lst, scan.tfd, true);
    scan.prefetched = prefetchData(lst);
    heldEntries_.fetch_add(static_cast<long>(lst.entries.size()), std::memory_order_relaxed);
    if (lst.listingFailed) return;
    // Until the walk holds this folder, its subfolders' target side is as
    // old as its own.
    scan.children = subfoldersOf(lst, scan.position, scan.tfd, scan.epoch, false, true);
    offer(scan.children);
}

// Starts reading the data of the folder's files that the walk will copy, so
// that the copies find it in memory instead of waiting on the disk one file
// after the other. Only a hint, bounded per file, per folder and for all the
// folders read ahead together, so that data read in for folders far ahead
// does not push out what the copies at the walk need now. Answers the bytes
// asked for, counted in `prefetchHeld_` until the walk takes the folder.
uint64_t CloneController::prefetchData(const Listing& lst) {
    constexpr uint64_t kPerFile = 1 << 20, kPerFolder = 16 << 20, kInAll = 32 << 20;
    const uint64_t held = prefetchHeld_.load(std::memory_order_relaxed);
    uint64_t budget = held >= kInAll ? 0 : std::min(kPerFolder, kInAll - held);
    if (budget == 0) return 0;
    std::vector<const Entry*> wanted;
    uint64_t wantedBytes = 0;
    for (const Entry& entry : lst.entries) {
        if (wantedBytes >= budget) break;
        if (entry.statErr || !S_ISREG(entry.st.mode) || entry.st.size == 0) continue;
        if (s_.copyMode != CopyMode::all && lst.targetsValid) {
            const TargetEntry* it = lst.findTarget(lst.nameOf(entry));
            if (it && !it->used) {
                const ItemStat& target = it->st;
                bool rewrite = s_.copyMode == CopyMode::newer
                                   ? targetOlder(target, entry.st, nanoTimes_)
                                   : mtimeDiffers(target, entry.st, nanoTimes_) || target.size != entry.st.size ||
                                         !S_ISREG(target.mode);
                if (!rewrite) continue;
            }
        }
        wanted.push_back(&entry);
        wantedBytes += std::min(entry.st.size, kPerFile);
    }
    // Asked for in the order of their inodes, which is close to the order of
    // their data on the disk, rather than in the listing's (hash) order: the
    // reads then reach the device in ascending order, which it and the layers
    // below it can merge and read ahead on.
    std::sort(wanted.begin(), wanted.end(), [](const Entry* a, const Entry* b) { return a->st.ino < b->st.ino; });
    uint64_t asked = 0;
    for (const Entry* entry : wanted) {
        if (budget == 0) break;
        platform::UniqueFd fd(
            openat(lst.sfd, lst.nameOf(*entry), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME));
        if (!fd) continue;
        uint64_t n = std::min({entry->st.size, kPerFile, budget});
        posix_fadvise(fd.get(), 0, static_cast<off_t>(n), POSIX_FADV_WILLNEED);
        budget -= n;
        asked += n;
    }
    prefetchHeld_.fetch_add(asked, std::memory_order_relaxed);
    return asked;
}

CloneController::Subfolders::~Subfolders() {
    if (sfd >= 0) close(sfd);
    if (tfd >= 0) close(tfd);
    for (int fd : retiredTfds) close(fd);
}

// Preorder: a folder before everything in it, its subfolders in its walk
// order. Each set stands in the frontier for its next subfolder.
bool CloneController::WalkOrder::operator()(const Subfolders* a, const Subfolders* b) const {
    const size_t na = a->position.size() + 1, nb = b->position.size() + 1;
    for (size_t i = 0; i < std::min(na, nb); ++i) {
        uint32_t x = i + 1 < na ? a->position[i] : a->list[a->next].index;
        uint32_t y = i + 1 < nb ? b->position[i] : b->list[b->next].index;
        if (x != y) return x < y;
    }
    if (na != nb) return na < nb;
    return a < b;
}

// The subfolders of a folder just read that lie on the source, none when it
// has none.
std::shared_ptr<CloneController::Subfolders> CloneController::subfoldersOf(const Listing& lst,
                                                                           const std::vector<uint32_t>& position,
                                                                           int tfd, uint64_t epoch, bool live,
                                                                           bool wantTarget) {
    if (!pool_ || !pool_->hasWorkers() || lst.sfd < 0) return nullptr;
    std::shared_ptr<Subfolders> set;
    for (size_t i = 0; i < lst.entries.size(); ++i) {
        const Entry& entry = lst.entries[i];
        if (entry.statErr || !S_ISDIR(entry.st.mode) || !onSource(entry.st)) continue;
        if (!set) set = std::make_shared<Subfolders>();
        set->list.push_back({static_cast<uint32_t>(i), std::string(lst.nameOf(entry), entry.nameLen), nullptr});
    }
    if (!set) return nullptr;
    set->position = position;
    set->sfd = dup(lst.sfd);
    set->tfd = tfd >= 0 ? dup(tfd) : -1;
    set->epoch = epoch;
    set->live = live;
    set->wantTarget = wantTarget;
    if (set->sfd < 0) return nullptr;
    return set;
}

void CloneController::offer(const std::shared_ptr<Subfolders>& set) {
    if (!set) return;
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        set->queued = true;
        frontier_.insert(set.get());
    }
    startPumps();
}

namespace {
// Source items held by read-aheads (an update holds the target's items of
// the same folders beside them): enough for the walk not to catch up with
// the workers on a warm tree of large folders; a full copy, which holds no
// target items and waits on its writes, holds half as much as an update.
constexpr long kHeldItems = 4096;
}  // namespace

// What is held stays bounded: a number of folders and a number of items in
// all (under aheadMutex_). Several workers start folders side by side, so
// some of the window goes to folders that precede, in walk order, the
// subfolders of one being read: as many as there are levels and workers,
// which the window leaves room for.
bool CloneController::roomForScan() const {
    return started_ < 16 * pool_->workers() && heldEntries_.load(std::memory_order_relaxed) < kHeldItems;
}

// As many workers read ahead as there is work ahead and room for it. Once
// the read-ahead has stopped on a full window it starts again only when a
// quarter of the window is free (or the walk had to read a folder itself),
// so that the walk wakes the workers once for many folders instead of once
// for each.
void CloneController::startPumps(bool walkWaits) {
    if (!pool_ || !pool_->hasWorkers()) return;
    unsigned more = 0;
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        if (frontier_.empty() || pumps_ >= pool_->workers()) return;
        if (!walkWaits && pumps_ == 0 &&
            (started_ > 12 * pool_->workers() || heldEntries_.load(std::memory_order_relaxed) > kHeldItems * 3 / 4))
            return;
        if (!roomForScan()) return;
        while (pumps_ < pool_->workers() && more < frontier_.size()) {
            ++pumps_;
            ++more;
        }
    }
    for (unsigned i = 0; i < more; ++i) pool_->submit([this] { pumpReadAhead(); }, pumpGroup_);
}

// One read-ahead on a worker: the folder next in walk order among those not
// started. The task then queues itself again behind the copies, so that
// read-ahead and copies take turns on the workers.
void CloneController::pumpReadAhead() {
    std::shared_ptr<Scan> scan;
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        if (frontier_.empty() || !roomForScan()) {
            --pumps_;
            return;
        }
        Subfolders* from = *frontier_.begin();
        frontier_.erase(frontier_.begin());
        Subfolders::Child& child = from->list[from->next++];
        if (from->next < from->list.size())
            frontier_.insert(from);
        else
            from->queued = false;
        scan = std::make_shared<Scan>(scanSignal_);
        scan->psfd = from->sfd;
        scan->ptfd = from->tfd;
        scan->name = child.name;
        scan->epoch = from->live ? epoch_.load() : from->epoch;
        scan->from = from;
        scan->generation = from->generation;
        scan->wantTarget = from->wantTarget;
        scan->position = from->position;
        scan->position.push_back(child.index);
        child.scan = scan;
        ++started_;
    }
    scan->claim.runIfQueued([&] { runScan(*scan); });
    scan.reset();
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        if (frontier_.empty() || !roomForScan()) {
            --pumps_;
            return;
        }
    }
    pool_->submit([this] { pumpReadAhead(); }, pumpGroup_);
}

static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// No more read-ahead below the folder: what was started is waited for or
// cancelled and let go.
void CloneController::closeSubfolders(std::shared_ptr<Subfolders>& set) noexcept {
    if (!set) return;
    std::vector<std::shared_ptr<Scan>> scans;
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        set->closed = true;
        if (set->queued) frontier_.erase(set.get());
        set->queued = false;
        set->next = set->list.size();
        for (auto& child : set->list)
            if (child.scan) {
                scans.push_back(std::move(child.scan));
                --started_;
            }
    }
    for (auto& scan : scans) dropScan(*scan);
    set.reset();
    if (!scans.empty()) startPumps();
}

void CloneController::dropScan(Scan& scan) noexcept {
    scan.claim.cancelOrWait();
    closeSubfolders(scan.children);
    heldEntries_.fetch_sub(static_cast<long>(scan.lst.entries.size()), std::memory_order_relaxed);
    prefetchHeld_.fetch_sub(scan.prefetched, std::memory_order_relaxed);
    closeFd(scan.lst.sfd);
    closeFd(scan.tfd);
}

// Read-aheads the walk did not use (their folders were not descended into).
void CloneController::finishScans(Level& level) noexcept { closeSubfolders(level.children); }

// The folder the walk now holds hands its subfolders to the workers: those
// its read-ahead found, with their target side made the walk's own, or
// those of the listing the walk read itself.
void CloneController::adoptSubfolders(Level& folder, Scan* scan, bool targetAdopted) {
    const bool wantTarget = folder.directive != IMMUTABLE;
    if (scan && scan->children) {
        folder.children = std::move(scan->children);
        Subfolders& set = *folder.children;
        std::lock_guard<std::mutex> lock(aheadMutex_);
        if (!targetAdopted) {
            // Read-aheads of its subfolders already under way read another
            // target folder, or one too old: the generation tells them apart.
            if (set.tfd >= 0) set.retiredTfds.push_back(set.tfd);
            set.tfd = folder.tfd >= 0 && wantTarget ? dup(folder.tfd) : -1;
            ++set.generation;
        }
        set.wantTarget = wantTarget;
        set.live = true;
        return;
    }
    folder.children = subfoldersOf(folder, folder.position, wantTarget ? folder.tfd : -1, epoch_, true, wantTarget);
    offer(folder.children);
}

CloneController::TargetEntry* CloneController::cachedTarget(Level& level, const char* name, bool& known) {
    known = false;
    if (!level.targetsValid) return nullptr;
    if (TargetEntry* it = level.findTarget(name)) {
        if (it->used) return nullptr;  // only the first look may use what was read ahead
        it->used = true;
        known = true;
        return it;
    }
    known = true;  // absent when the folder was read, and nothing made it since
    return nullptr;
}

void CloneController::walkFolder(Level& level) {
    for (const Entry& entry : level.entries) handleEntry(level, entry);
}

void CloneController::entryError(const char* tag, const char* path, int err, int directive) {
    if (directive == IGNORE || err == ENOENT) return;
    if (ignored(err)) {
        out("Ignoring error %i (%s) encountered while trying to copy %s", err, strerror(err), path);
        return;
    }
    warnxLine("%s error for item: \u201c%s\u201d err: %i, %s\n", tag, path, err, strerror(err));
}

static void appendName(std::string& path, size_t len, const char* name) {
    path.resize(len);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

void CloneController::handleEntry(Level& level, const Entry& entry) {
    stopIfFatal();  // a fatal error on a worker ends the walk here
    const char* name = level.nameOf(entry);
    appendName(srcPath_, level.srcLen, name);
    appendName(tgtPath_, level.tgtLen, name);
    int directive = level.directive;
    if (directive != IMMUTABLE && level.hasDirectivesBelow) {
        auto it = directives_.find(srcPath_);
        if (it != directives_.end()) directive = it->second;
    }
    if (entry.statErr) {
        entryError("FTS_NS", srcPath_.c_str(), entry.statErr, directive);
        return;
    }
    switch (entry.st.mode & S_IFMT) {
        case S_IFDIR:
            folderPreOrder(level, entry, directive);
            break;
        case S_IFLNK: {
            if (entry.st.nlink > 1 && !linkMap_.count(InodeKey::of(entry.st)))
                linkMap_.emplace(InodeKey::of(entry.st), MLHardLink{tgtPath_.substr(targetMount_.size()), {}, false});
            processDirective(level, entry, directive, false, {});
            counter_.read.symlinks++;
            counter_.read.blocks += static_cast<int64_t>(entry.st.blocks);
            break;
        }
        default: {
            if (entry.st.nlink == 1) {
                counter_.read.blocks += static_cast<int64_t>(entry.st.blocks);
            } else if (!linkMap_.count(InodeKey::of(entry.st))) {
                counter_.read.blocks += static_cast<int64_t>(entry.st.blocks);
                linkMap_.emplace(InodeKey::of(entry.st), MLHardLink{tgtPath_.substr(targetMount_.size()), {}, false});
            }
            counter_.read.files++;
            processDirective(level, entry, directive, false, {});
            break;
        }
    }
    if (entry.st.nlink > 1 && !S_ISDIR(entry.st.mode)) {
        // A group whose every member has been handled needs its record no
        // more: the map holds only groups still open, however large the tree.
        auto it = linkMap_.find(InodeKey::of(entry.st));
        if (it != linkMap_.end() && ++it->second.seen >= entry.st.nlink) {
            // Its target file is done too when no link but the group's own
            // leads to it: no later item can find it then.
            ItemStat target;
            if (it->second.visited && level.tfd >= 0 && statAt(level.tfd, name, target) &&
                InodeKey::of(target) == it->second.inode && target.nlink == entry.st.nlink)
                inodeMap_.erase(InodeKey::of(target));
            linkMap_.erase(it);
        }
    }
    if (s_.reportProgress) foldAsyncProgress();
}

// What the workers copied since, into the counters and the progress line
// (walk thread only).
void CloneController::foldAsyncProgress() {
    counter_.write.blocks += asyncBlocks_.exchange(0, std::memory_order_relaxed);
    if (s_.reportProgress) progress_->report(0);
}

int CloneController::openSourceDir(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
    // O_NOATIME needs the folder's owner or CAP_FOWNER; without them the folder still opens.
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

int CloneController::openTargetDir(int dirfd, const char* name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The read-ahead of the folder `entry` of `level`, done, when one was
// started; when none was, none will be.
std::shared_ptr<CloneController::Scan> CloneController::takeReadAhead(Level& level, const Entry& entry) {
    if (level.sfd < 0 || !level.children) return nullptr;
    const auto index = static_cast<uint32_t>(&entry - level.entries.data());
    std::shared_ptr<Scan> scan;
    {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        Subfolders& set = *level.children;
        auto it = std::lower_bound(set.list.begin(), set.list.end(), index,
                                   [](const Subfolders::Child& c, uint32_t i) { return c.index < i; });
        if (it == set.list.end() || it->index != index) return nullptr;
        if (it->scan) {
            scan = std::move(it->scan);
            --started_;
        } else if (size_t at = static_cast<size_t>(it - set.list.begin()); set.next <= at) {
            if (set.queued) frontier_.erase(&set);
            set.next = at + 1;
            set.queued = set.next < set.list.size();
            if (set.queued) frontier_.insert(&set);
        }
    }
    if (!scan) {
        startPumps(true);
        return nullptr;
    }
    scan->claim.runOrWait([&] { runScan(*scan); });
    heldEntries_.fetch_sub(static_cast<long>(scan->lst.entries.size()), std::memory_order_relaxed);
    prefetchHeld_.fetch_sub(scan->prefetched, std::memory_order_relaxed);
    startPumps();
    return scan;
}

// The target folder as it is now, open (-1 when there is none), unlocked and
// without ACLs when the folder is copied into; `fromScan` when the read-ahead
// holds it.
int CloneController::existingTargetFolder(Level& level, const char* name, bool isRoot, Scan* scan, bool scanHolds,
                                          int directive, bool& fromScan) {
    int fd = -1;
    fromScan = false;
    ItemStat ets;
    bool etsOk = false;
    if (isRoot) {
        fd = dup(targetRootFd_);
    } else if (level.tfd >= 0) {
        if (scanHolds) {
            if (scan->tfd >= 0 && scan->tstOk && S_ISDIR(scan->tst.mode) && onTarget(scan->tst)) {
                fd = scan->tfd;
                fromScan = true;
                ets = scan->tst;
                etsOk = true;
            }
        } else {
            ItemStat ts;
            if (statAt(level.tfd, name, ts) && S_ISDIR(ts.mode) && onTarget(ts)) fd = openTargetDir(level.tfd, name);
        }
    }
    if (fd < 0 || (directive != COPY && directive != IGNORE)) return fd;
    if (!etsOk) etsOk = statAt(fd, "", ets);
    if (etsOk && (ets.attrs & kStatxLocked)) clearLocked(fd);
    if (!s_.shouldCopyACLs) return fd;
    std::string raw;
    std::vector<std::string> names;
    bool hasACL = false;
    const bool listed = fromScan && scan->txlen >= 0;
    long n = listed ? scan->txlen : rawXattrList(XRef::ofFd(fd), raw);
    if (n > 0) splitXattrNames((listed ? scan->txraw : raw).substr(0, static_cast<size_t>(n)), names, &hasACL);
    if (!hasACL) return fd;
    MLError err;
    if (!MLFSItemInfoACL::removeACLsFromFd(fd, true, tgtPath_, &err) && err.code != ENOENT) {
        out("Unable to remove ACLs for directory %s due to underlying error %s", tgtPath_.c_str(),
            err.localizedDescription.c_str());
        out("ACLs in force: %s", MLFSItemInfoACL::forFd(fd, true).stringRepresentation().c_str());
        errLine("Unable to remove ACLs for %s due to underlying error %s", tgtPath_.c_str(),
                err.localizedDescription.c_str());
    }
    return fd;
}

// The root is always there and kept; it is counted like any kept folder.
void CloneController::countRoot(const Level& root, const ItemStat& source) {
    ItemStat target;
    const bool present = statAt(root.tfd, "", target);
    ItemCopy change = itemCompare(source, present ? &target : nullptr, s_.copyMode, nanoTimes_);
    if (change == ItemCopy::attributesDecide)
        change = xattrsMatch(XRef::ofFd(sourceRootFd_), XRef::ofFd(root.tfd), srcPath_, tgtPath_) ? ItemCopy::none
                                                                                                  : ItemCopy::metadata;
    CounterGroup& g = change != ItemCopy::none ? counter_.write : counter_.skip;
    g.dirs++;
    g.blocks += static_cast<int64_t>(source.blocks);
}

// The folder's listing: the read-ahead's, or read now.
void CloneController::listFolder(Level& level, Level& folder, Scan* scan, bool targetsRead, const char* name,
                                 int directive) {
    if (scan) {
        static_cast<Listing&>(folder) = std::move(scan->lst);
        scan->lst.sfd = -1;
        if (!targetsRead) {
            folder.targets.clear();
            folder.targetsValid = false;
            if (folder.tfd >= 0 && !folder.entries.empty()) readTargets(folder, folder.tfd);
        }
    } else {
        folder.sfd = !folder.parent ? dup(sourceRootFd_) : openSourceDir(level.sfd, name);
        if (folder.sfd < 0)
            folder.openErr = errno;
        else {
            if (!pool_) pool_ = std::make_unique<WorkPool>(workerCount());
            readFolder(folder, folder.tfd, false);
        }
    }
    if (folder.sfd < 0) {
        folder.listingFailed = true;
        entryError("FTS_DNR", srcPath_.c_str(), folder.openErr, directive);
    } else if (folder.listingFailed) {
        entryError("FTS_DNR", srcPath_.c_str(), folder.listErr, directive);
    }
}

void CloneController::folderPreOrder(Level& level, const Entry& entry, int directive) {
    const bool isRoot = (level.sfd < 0);
    const char* name = isRoot ? "" : level.nameOf(entry);
    std::shared_ptr<Scan> scan = takeReadAhead(level, entry);
    // A read-ahead that could not open the folder (descriptors may run out
    // while many folders are read ahead) settles nothing: the walk tries
    // itself and reports what it finds.
    if (scan && scan->lst.sfd < 0) scan.reset();
    platform::ScopeExit scanFds([this, &scan] {
        if (!scan) return;
        closeSubfolders(scan->children);
        if (scan->lst.sfd >= 0) close(scan->lst.sfd);
        if (scan->tfd >= 0) close(scan->tfd);
    });
    // Its target side holds only while nothing changed the target since and
    // it was read from the target folder the walk holds.
    auto scanTargetHolds = [&] {
        return scan && scan->wantTarget && scan->ptfd >= 0 && level.children && scan->from == level.children.get() &&
               scan->generation == level.children->generation && scan->epoch == epoch_.load();
    };
    Level folder;
    folder.parent = isRoot ? nullptr : &level;
    folder.name = name;
    folder.position = level.position;
    if (!isRoot) folder.position.push_back(static_cast<uint32_t>(&entry - level.entries.data()));
    folder.st = entry.st;
    folder.srcLen = srcPath_.size();
    folder.tgtLen = tgtPath_.size();
    // However the folder is left, no copy of its files outlives its state:
    // the copies are waited for, then its descriptors closed.
    platform::ScopeExit closeLevel([&folder] {
        if (folder.sfd >= 0) close(folder.sfd);
        if (folder.tfd >= 0) close(folder.tfd);
    });
    platform::ScopeExit copiesDone([this, &folder] {
        if (pool_) pool_->drain(folder.pendingCopies);
    });
    bool descend = true;
    if (!onSource(entry.st)) {
        out("Skipping descendent directory \u201c%s\u201d because it it is not on the source device", srcPath_.c_str());
        descend = false;
    }
    const int depth = level.depth + 1;
    folder.depth = depth;
    if (depth < s_.reportingLevel) out("%s", relSource(srcPath_.size()).c_str());
    if (!strcmp(name, "Backups.backupdb")) {
        runTool(s_.platformBin.empty() ? std::string() : s_.platformBin + "/kextunload",
                {"-q", "-b", "com.apple.security.TMSafetyNet"});
        safetyNetJettisoned_ = true;
    }
    lastFolder_ = srcPath_;
    bool existingFromScan = false;
    int existingTfd =
        existingTargetFolder(level, name, isRoot, scan.get(), scanTargetHolds(), directive, existingFromScan);
    if (isRoot) {
        folder.tfd = existingTfd;
        countRoot(folder, entry.st);
    } else {
        if (existingTfd >= 0 && !existingFromScan) close(existingTfd);
        processDirective(level, entry, directive, true, {});
    }
    folder.directive = directive == SHARE ? IMMUTABLE : directive;
    counter_.read.dirs++;
    counter_.read.blocks += static_cast<int64_t>(entry.st.blocks);

    bool targetsRead = false;
    if (!isRoot && level.tfd >= 0 && (folder.directive == COPY || folder.directive == IGNORE)) {
        if (existingFromScan && scanTargetHolds()) {
            // The folder read ahead is still the one there.
            folder.tfd = scan->tfd;
            scan->tfd = -1;
            targetsRead = true;
        } else {
            ItemStat ts;
            if (statAt(level.tfd, name, ts) && S_ISDIR(ts.mode) && onTarget(ts))
                folder.tfd = openTargetDir(level.tfd, name);
        }
    }
    if (descend) {
        listFolder(level, folder, scan.get(), targetsRead, name, directive);
        if (folder.sfd >= 0) {
            folder.hasDirectivesBelow = directiveAncestors_.count(srcPath_) > 0;
            platform::ScopeExit finish([this, &folder] { finishScans(folder); });
            adoptSubfolders(folder, scan.get(), targetsRead);
            walkFolder(folder);
        }
    } else {
        folder.listingFailed = true;  // nothing below it was looked at: delete nothing there
    }
    srcPath_.resize(folder.srcLen);
    tgtPath_.resize(folder.tgtLen);
    finishCopies(folder);
    folderPostOrder(folder);
    if (!strcmp(name, "Backups.backupdb") && safetyNetJettisoned_) {
        runTool(s_.platformBin.empty() ? std::string() : s_.platformBin + "/kextload",
                {"-q", "-b", "com.apple.security.TMSafetyNet"});
        safetyNetJettisoned_ = false;
    }
}

// True when `text` names `path` itself or a folder above it, compared by whole
// path components ("/tm" is not above "/tmp/x").
static bool namesItselfOrAbove(const std::string& path, std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text.empty() || path.compare(0, text.size(), text) != 0) return false;
    return path.size() == text.size() || text.back() == '/' || path[text.size()] == '/';
}

bool CloneController::ensureTargetFolder(Level& level) {
    if (level.tfd >= 0) return true;
    if (!level.parent) return false;
    if (!ensureTargetFolder(*level.parent)) return false;
    Level& P = *level.parent;
    ItemStat ts;
    std::string path = tgtPath_.substr(0, level.tgtLen);
    if (statAt(P.tfd, level.name.c_str(), ts)) {
        if (!S_ISDIR(ts.mode) || !onTarget(ts)) {
            errno = EEXIST;
            fatalErrx(1, false, "Error creating directory %s: %s", path.c_str(), strerror(EEXIST));
        }
    } else {
        int rc = mkdirat(P.tfd, level.name.c_str(), 0700);
        if (rc != 0 && errno == ENOSPC && s_.prune && smartDelete(P, 10 * static_cast<int64_t>(level.st.blksize)))
            rc = mkdirat(P.tfd, level.name.c_str(), 0700);
        if (rc != 0 && errno != EEXIST)
            fatalErrx(1, false, "Error creating directory %s: %s", path.c_str(), strerror(errno));
    }
    level.tfd = openTargetDir(P.tfd, level.name.c_str());
    return level.tfd >= 0;
}

void CloneController::processDirective(Level& level, const Entry& entry, int code, bool preOrderFolder,
                                       const std::string&) {
    const char* name = level.nameOf(entry);
    const bool isLink = S_ISLNK(entry.st.mode);
    std::string linkText;
    if (isLink && (code == COPY || code == SHARE)) {
        char buf[PATH_MAX];
        ssize_t n = readlinkat(level.sfd, name, buf, sizeof buf - 1);
        if (n >= 0) linkText.assign(buf, static_cast<size_t>(n));
        if (namesItselfOrAbove(tgtPath_, linkText)) {
            ItemStat ts;
            if (level.tfd >= 0 && statAt(level.tfd, name, ts)) {
                out("Did not %s shared-item %s because it would have overwritten the original", directiveName(code),
                    srcPath_.c_str());
                return;
            }
        }
    }
    if (code == COPY || code == SHARE) {
        if (!ensureTargetFolder(level)) {
            fatalErrx(1, false, "Error creating directory %s: %s", tgtPath_.substr(0, level.tgtLen).c_str(),
                      strerror(errno));
        }
    }
    if (code != level.directive && directiveNameIng(code))
        out("%-6s %s", directiveNameIng(code), relSource(srcPath_.size()).c_str());
    switch (code) {
        case COPY:
            copyItem(level, entry, linkText);
            break;
        case SHARE: {
            remover_.removeAt(level.tfd, name, tgtPath_);
            if (symlinkat(srcPath_.c_str(), level.tfd, name) != 0)
                fatalErr(1, true, "Failed to create soft link %s", srcPath_.c_str());
            break;
        }
        case IGNORE: {
            if (!s_.prune || preOrderFolder || level.tfd < 0) break;
            ItemStat ts;
            if (!statAt(level.tfd, name, ts)) break;
            auto it = directives_.find(tgtPath_);
            if (it != directives_.end() && it->second == IMMUTABLE)
                out("Preserving special file: %s", tgtPath_.c_str());
            else
                remover_.removeAt(level.tfd, name, tgtPath_);
            break;
        }
        case IMMUTABLE: {
            switch (entry.st.mode & S_IFMT) {
                case S_IFDIR:
                    counter_.skip.dirs++;
                    break;
                case S_IFLNK:
                    counter_.skip.symlinks++;
                    break;
                default:
                    counter_.skip.files++;
                    break;
            }
            counter_.skip.blocks += static_cast<int64_t>(entry.st.blocks);
            break;
        }
        default:
            errno = EINVAL;
            warnErr("Unknown copy script command: %i", code);
            break;
    }
}

// Opens the folder at `rel` below `root` without following a symbolic link or
// leaving the file system, in pieces short enough for the kernel however deep
// the folder lies.
static int openBeneath(int root, const std::string& rel) {
    int fd = dup(root);
    for (size_t at = 0; fd >= 0 && at < rel.size();) {
        size_t end = rel.size();
        if (end - at >= PATH_MAX - 1) {
            end = rel.rfind('/', at + PATH_MAX - 2);
            if (end == std::string::npos || end <= at) {
                close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        std::string piece = rel.substr(at, end - at);
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
        int next = static_cast<int>(syscall(SYS_openat2, fd, piece.c_str(), &how, sizeof how));
        close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

bool CloneController::smartDelete(Level& level, int64_t amount) {
    // No copy may be under way while space is reclaimed; only the folders being
    // walked can have copies out.
    if (pool_)
        for (Level* l = &level; l; l = l->parent) pool_->drain(l->pendingCopies);
    ForwardDeleter::Context ctx;
    ctx.sourceRootFd = sourceRootFd_;
    ctx.targetRootFd = targetRootFd_;
    ctx.sourceMount = sourceMount_;
    ctx.targetMount = targetMount_;
    ctx.sourceDev = sourceDev_;
    ctx.targetDev = targetDev_;
    ctx.directives = &directives_;
    ctx.tmutilPath = s_.tmutilPath;
    ctx.thinSnapshots = s_.atLeast1013;
    std::string rel =
        srcPath_.substr(sourceMountLen_, level.srcLen > sourceMountLen_ ? level.srcLen - sourceMountLen_ : 0);
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    bool freed = ForwardDeleter::forwardDelete(ctx, rel, rel, amount);
    // What was read ahead of the target may be gone now.
    for (Level* l = &level; l; l = l->parent) l->targetsValid = false;
    ++epoch_;
    return freed;
}

// Whether the extended attributes and ACLs of an item whose status matches
// differ on the two sides, from one name list per side (pipes and device
// nodes may hold trusted and security attributes too); none when the item is
// passed over for an error the run ignores.
std::optional<bool> CloneController::attributesDiffer(Level& level, const Entry& entry, const TargetEntry* cached) {
    const char* name = level.nameOf(entry);
    const uint32_t type = entry.st.mode & S_IFMT;
    const int kind = kindOf(entry.st.mode);
    bool differ = false;
    thread_local std::string srawOwn, trawOwn;
    long sn = entry.xlen;
    std::string_view sraw, traw;
    if (sn >= 0) {
        sraw = std::string_view(level.xnames).substr(entry.xoff, static_cast<size_t>(sn));
    } else {
        sn = rawXattrList(XRef::ofEntry(level.sfd, name), srawOwn);
        sraw = srawOwn;
    }
    int serr = errno;
    long tn = cached ? cached->xlen : -1;
    if (tn >= 0) {
        traw = std::string_view(level.txnames).substr(cached->xoff, static_cast<size_t>(tn));
    } else {
        tn = rawXattrList(XRef::ofEntry(level.tfd, name), trawOwn);
        traw = trawOwn;
    }
    errno = serr;
    if (sn < 0 && errno != ENOTSUP && errno != ENOENT) {
        int err = errno;
        if (ignored(err)) {
            out("Ignoring error %i (%s) encountered while trying to copy %s", err, strerror(err), srcPath_.c_str());
            return std::nullopt;
        }
        fatalErrx(1, true, "Error %i - \u201c%s\u201d retrieving meta data for %s of type: %i", err, strerror(err),
                  srcPath_.c_str(), kind);
    }
    if (sn > 0 || tn > 0) {
        std::vector<std::string> snames, tnames;
        bool sacl = false, tacl = false;
        splitXattrNames(std::string(sraw.substr(0, static_cast<size_t>(std::max(0L, sn)))), snames, &sacl);
        splitXattrNames(std::string(traw.substr(0, static_cast<size_t>(std::max(0L, tn)))), tnames, &tacl);
        const XRef sref = XRef::ofEntry(level.sfd, name), tref = XRef::ofEntry(level.tfd, name);
        if (s_.shouldCopyACLs && (sacl || tacl) && type == S_IFREG) {
            // The kernel keeps an access ACL in one canonical form: the same
            // bytes on both sides are the same ACL, read without opening
            // either file; anything else is compared entry by entry.
            std::string sacc, tacc;
            const bool sameStored = sacl && tacl && getXattr(sref, "system.posix_acl_access", sacc) &&
                                    getXattr(tref, "system.posix_acl_access", tacc) && sacc == tacc;
            if (!sameStored) {
                MLFSItemInfoACL sourceACL = MLFSItemInfoACL::forPath(procEntry(level.sfd, name));
                MLFSItemInfoACL targetACL = MLFSItemInfoACL::forPath(procEntry(level.tfd, name));
                if (!sourceACL.isEqualToACL(targetACL)) differ = true;
            }
        }
        // The name lists read above serve the compare, unless one could not be read.
        if (!differ && !(sn >= 0 && tn >= 0
                             ? xattrsMatchListed(sref, tref, std::move(snames), std::move(tnames), srcPath_, tgtPath_)
                             : xattrsMatch(sref, tref, srcPath_, tgtPath_)))
            differ = true;
    }
    return differ;
}

// Whether the target item that stands under the name is kept to be updated;
// one that cannot be (another type, a copy that left or is not yet in the
// item's hard-link group) is removed.
bool CloneController::targetStays(Level& level, const char* name, const ItemStat& source, const ItemStat& target,
                                  const MLHardLink* rec, const std::string& relTarget) {
    const uint32_t type = source.mode & S_IFMT;
    const bool isDir = type == S_IFDIR;
    const bool linked = !isDir && source.nlink >= 2;
    const int kind = kindOf(source.mode);
    if ((target.mode & S_IFMT) != type) {
        remover_.removeAt(level.tfd, name, tgtPath_);
        return false;
    }
    if (linked) {
        if (!rec)
            fatalErrx(1, false,
                      "Internal consistency exception.  Inode %llu for item type %i should be in link map because the "
                      "link count is %lu for path %s",
                      static_cast<unsigned long long>(source.ino), kind, static_cast<unsigned long>(source.nlink),
                      srcPath_.c_str());
        bool keep;
        if (rec->path == relTarget) {
            // The group's first member keeps its target copy only while no
            // other group claimed it and it has all the links of the
            // source: a copy with fewer may be what another file's was
            // before the two were linked, so equal size and time prove
            // nothing about its data.
            auto m = inodeMap_.find(InodeKey::of(target));
            keep = (m == inodeMap_.end() || m->second == InodeKey::of(source)) && target.nlink >= source.nlink;
        } else {
            keep = rec->visited && InodeKey::of(target) == rec->inode;
        }
        if (!keep) remover_.removeAt(level.tfd, name, tgtPath_);
        return keep;
    }
    if (!isDir && target.nlink > 1) {
        // The source item left the group its target copy is still in:
        // whatever is written to that copy would reach the other names.
        remover_.removeAt(level.tfd, name, tgtPath_);
        return false;
    }
    return true;
}

// Links the name to the target copy of its hard-link group's first member;
// true when done (or the member went away meanwhile), false when the file is
// to be copied instead. `linkMade` tells a link was made.
bool CloneController::linkToGroup(Level& level, const char* name, const ItemStat& source, const MLHardLink& rec,
                                  bool& linkMade) {
    bool copied = false;
    // Link to the group's first member, reached without following links.
    std::string parentRel = rec.path.substr(0, rec.path.find_last_of('/'));
    std::string leaf = rec.path.substr(rec.path.find_last_of('/') + 1);
    while (!parentRel.empty() && parentRel[0] == '/') parentRel.erase(0, 1);
    int pfd = openBeneath(targetRootFd_, parentRel);
    ItemStat rs;
    if (pfd >= 0 && statAt(pfd, leaf.c_str(), rs) && onTarget(rs)) {
        int lockedFd = -1, oldFlags = 0;
        if (rs.attrs & kStatxLocked) {
            lockedFd = openForFlags(pfd, leaf.c_str());
            if (lockedFd < 0 || !clearLocked(lockedFd, &oldFlags)) {
                if (errno != ENOENT) {
                    listForLog(targetMount_ + rec.path);
                    fatalErrx(1, false, "Failed to clear file locked state for %s", (targetMount_ + rec.path).c_str());
                }
            }
        }
        int rc = linkat(pfd, leaf.c_str(), level.tfd, name, 0);
        int err = errno;
        if (rc == 0 || err == ENOENT) {
            linkMade = rc == 0;
            copied = true;
        } else if (err == EPERM || err == EMLINK || err == EXDEV) {
            out("Unable to create hard link from %s to %s for inode %lu due to illegal structure.", tgtPath_.c_str(),
                (targetMount_ + rec.path).c_str(), static_cast<unsigned long>(source.ino));
            out("Attempting to copy file in lieu of hard link.");
        } else {
            fatalErrx(1, true, "Error creating hard link %s to %s for inode %lu", tgtPath_.c_str(),
                      (targetMount_ + rec.path).c_str(), static_cast<unsigned long>(source.ino));
        }
        if (lockedFd >= 0) {
            if (setFlags(lockedFd, oldFlags) != 0 && errno != ENOENT)
                fatalErrx(1, true, "Error setting restoring link flags on %s", (targetMount_ + rec.path).c_str());
            close(lockedFd);
        }
    }
    if (pfd >= 0) close(pfd);
    return copied;
}

// Makes the target item of a source item that is not a folder, where no
// link of its group stands in for it.
CloneController::Made CloneController::makeItem(Level& level, const Entry& entry, const std::string& linkText) {
    const char* name = level.nameOf(entry);
    const ItemStat& source = entry.st;
    const uint32_t type = source.mode & S_IFMT;
    switch (type) {
        case S_IFIFO:
        case S_IFSOCK:
            // A socket node is only a name that a server binds; it is made
            // like a pipe so that the tree converges.
            if (mknodat(level.tfd, name, type | 0600, 0) != 0)
                fatalErrx(1, true, "Error creating %s(%o) %s due to error: %i - %s",
                          type == S_IFIFO ? "fifo" : "socket", source.mode & S_IFMT, tgtPath_.c_str(), errno,
                          strerror(errno));
            break;
        case S_IFCHR:
        case S_IFBLK:
            if (mknodat(level.tfd, name, type | 0600, source.rdev) != 0)
                fatalErrx(1, true, "Error creating special device(%i) %s", static_cast<int>(source.rdev),
                          tgtPath_.c_str());
            break;
        case S_IFLNK: {
            if (linkText.empty()) {
                out("WARNING: %s could not be copied because it's a symlink that points to nothing.", srcPath_.c_str());
                out("HINT: This means it's an invalid entry on the source, too: something has happened to its "
                    "directory entry, and it should be removed.");
                return Made::stop;
            }
            int rc = symlinkat(linkText.c_str(), level.tfd, name);
            if (rc != 0 && errno == ENOSPC && s_.prune && smartDelete(level, 10 * static_cast<int64_t>(source.blksize)))
                rc = symlinkat(linkText.c_str(), level.tfd, name);
            if (rc != 0 && errno != ENOENT)
                fatalErrx(74, true, "Error creating symbolic link %s->%s, error: %s", tgtPath_.c_str(),
                          linkText.c_str(), strerror(errno));
            break;
        }
        case S_IFREG: {
            if (pool_ && pool_->hasWorkers() && source.nlink == 1) {
                // A file of its own: opened, created and copied by a worker
                // while the walk goes on, which then does no more for it than
                // compare and hand it out.
                submitRegular(level, name, source);
                return Made::byWorker;
            }
            NewFile nf;
            if (!copyRegular(level, name, source, srcPath_, tgtPath_, nf, true)) return Made::stop;
            if (!finishNewFile(level.sfd, level.tfd, name, source, nf, srcPath_, tgtPath_)) return Made::stop;
            return Made::withMetadata;
        }
    }
    return Made::made;
}

void CloneController::copyItem(Level& level, const Entry& entry, const std::string& linkText) {
    const char* name = level.nameOf(entry);
    const ItemStat& source = entry.st;
    const uint32_t type = source.mode & S_IFMT;
    const bool isDir = type == S_IFDIR;
    ItemStat target;
    bool known = false;
    TargetEntry* cached = cachedTarget(level, name, known);
    bool present;
    if (cached) {
        target = cached->st;
        present = true;
    } else if (known) {
        present = false;
    } else {
        present = statAt(level.tfd, name, target);
    }
    MLHardLink* rec = nullptr;
    const bool linked = !isDir && source.nlink >= 2;
    std::string relTarget;
    if (linked) {
        auto it = linkMap_.find(InodeKey::of(source));
        if (it != linkMap_.end()) rec = &it->second;
        relTarget = tgtPath_.substr(targetMount_.size());
    }
    if (present && !onTarget(target)) {
        // Something of another file system sits there (a mount point): leave it.
        return;
    }
    if (present) present = targetStays(level, name, source, target, rec, relTarget);
    bool data = false, meta = false;
    switch (itemCompare(source, present ? &target : nullptr, s_.copyMode, nanoTimes_)) {
        case ItemCopy::none:
            break;
        case ItemCopy::metadata:
            meta = true;
            break;
        case ItemCopy::everything:
            data = meta = true;
            break;
        case ItemCopy::attributesDecide: {
            auto differ = attributesDiffer(level, entry, cached);
            if (!differ) return;
            meta = *differ;
            break;
        }
    }

    bool linkMade = false;
    bool asyncCopy = false;
    bool metaDone = false;  // a new file's copy had its metadata before it took its name
    if (data) {
        if (isDir) {
            if (!present) {
                int rc = mkdirat(level.tfd, name, 0700);
                if (rc != 0 && errno == ENOSPC && s_.prune &&
                    smartDelete(level, 10 * static_cast<int64_t>(source.blksize)))
                    rc = mkdirat(level.tfd, name, 0700);
                if (rc != 0) fatalErrx(1, false, "Error creating directory %s: %s", tgtPath_.c_str(), strerror(errno));
            }
        } else {
            // A regular file's new copy takes the old one's place only once it
            // is complete (the rename replaces it); anything else, and a name
            // that will become a hard link, is cleared first.
            const bool willLink = linked && rec && rec->path != relTarget && rec->visited;
            if (present && (type != S_IFREG || willLink)) {
                remover_.removeAt(level.tfd, name, tgtPath_);
                present = false;
            }
            bool copied = false;
            if (linked) {
                if (!rec)
                    fatalErrx(1, false, "Internal error, hard link reference not available for %s", tgtPath_.c_str());
                if (rec->path != relTarget && rec->visited) {
                    copied = linkToGroup(level, name, source, *rec, linkMade);
                }
            }
            if (!copied) {
                switch (makeItem(level, entry, linkText)) {
                    case Made::stop:
                        return;
                    case Made::byWorker:
                        asyncCopy = true;
                        break;
                    case Made::withMetadata:
                        metaDone = true;
                        break;
                    case Made::made:
                        break;
                }
            }
        }
    }
    if (meta && !isDir && !asyncCopy && !metaDone) {
        if (!metadata_.applyToItem(level.sfd, level.tfd, name, source, -1, data && !linkMade, srcPath_, tgtPath_))
            return;
    }
    if (linked && rec && rec->path == relTarget) {
        ItemStat now;
        if (statAt(level.tfd, name, now)) {
            rec->inode = InodeKey::of(now);
            rec->visited = true;
            inodeMap_.emplace(InodeKey::of(now), InodeKey::of(source));
        }
    }
    bool toWrite = data || (meta && type != S_IFDIR);
    CounterGroup& g = toWrite ? counter_.write : counter_.skip;
    if (isDir) {
        g.dirs++;
        g.blocks += static_cast<int64_t>(source.blocks);
    } else if (type == S_IFLNK) {
        g.symlinks++;
        g.blocks += static_cast<int64_t>(source.blocks);
    } else {
        g.files++;
        if (!toWrite && !linkMade) g.blocks += static_cast<int64_t>(source.blocks);
    }
}

void CloneController::reportCopyError(int errnum, const std::string& description, const std::string& sp,
                                      const std::string& tp) {
    if (!ignored(errnum)) beginFatalReport();
    errLine("%s", description.c_str());
    if (ignored(errnum)) {
        out("Ignoring error %i (%s) encountered while trying to copy %s", errnum, strerror(errnum), sp.c_str());
        return;
    }
    errno = errnum;
    fatalErrx(1, true, "Error copying %s to %s of type %i due to error %i", sp.c_str(), tp.c_str(), K_F, errnum);
}

bool CloneController::finishNewFile(int sdir, int tdir, const char* name, const ItemStat& source, NewFile& nf,
                                    const std::string& sp, const std::string& tp) {
    // Flags that forbid a rename are set once the copy has its name.
    bool ok = metadata_.applyToItem(sdir, tdir, name, source, nf.fd, true, sp, tp, true);
    if (ok && !placeNewFile(tdir, nf, name)) {
        int err = errno;
        ok = false;
        if (err != ENOENT) reportCopyError(err, strerror(err) + (": " + tp), sp, tp);
    }
    if (ok) metadata_.setFileFlags(nf.fd, 0, source, sp, tp);
    discardNewFile(tdir, nf);
    return ok;
}

// Opens the source and creates the target's new copy of one regular file.
// Answers 0, or the error number with `err` filled and nothing left open.
int CloneController::openRegular(int sdir, int tdir, const char* name, const std::string& sp, const std::string& tp,
                                 int& sfd, NewFile& nf, MLError& err) {
    sfd = openSourceFile(sdir, name);
    if (sfd < 0) {
        int errnum = errno;
        err = platform::posixError(errnum);
        err.userInfo["MLFileOpenReadPath"] = sp;
        return errnum;
    }
    if (int errnum = createNewFile(tdir, nf)) {
        close(sfd);
        sfd = -1;
        err = platform::posixError(errnum);
        err.userInfo["MLFileOpenWritePath"] = tp;
        return errnum;
    }
    return 0;
}

// Opens the source, creates its new copy and copies the data; the source is
// closed. Answers 0, or the error number with nothing left open and the new
// copy thrown away. `pending` leaves `pendingBlocks_` whatever happens.
int CloneController::openAndCopy(int sdir, int tdir, const char* name, const std::string& sp, const std::string& tp,
                                 NewFile& nf, MLError& err, int64_t pending) {
    int sfd = -1;
    if (int errnum = openRegular(sdir, tdir, name, sp, tp, sfd, nf, err)) {
        pendingBlocks_.fetch_sub(pending, std::memory_order_relaxed);
        return errnum;
    }
    // The walk's thread reports itself; a worker's steps reach the line
    // through the walk's thread, which looks at them while it waits.
    const bool onWalk = std::this_thread::get_id() == walkThread_;
    bool ok = CopyFile::copyDataExtents(
        sfd, nf.fd, sp, tp, threadBuffer(), kBufferSize, false, &err,
        [this, onWalk, &pending](int64_t, int64_t, int64_t, int64_t stepBlocks, int64_t, int64_t) {
            stopIfFatal();
            int64_t done = std::min(pending, stepBlocks);
            pending -= done;
            pendingBlocks_.fetch_sub(done, std::memory_order_relaxed);
            if (onWalk) {
                counter_.write.blocks += stepBlocks;
                if (s_.reportProgress) progress_->report(0);
            } else {
                asyncBlocks_.fetch_add(stepBlocks, std::memory_order_relaxed);
            }
        });
    pendingBlocks_.fetch_sub(pending, std::memory_order_relaxed);
    close(sfd);
    if (ok) return 0;
    discardNewFile(tdir, nf);
    return err.code ? static_cast<int>(err.code) : EIO;
}

bool CloneController::copyRegular(Level& level, const char* name, const ItemStat& source, const std::string& sp,
                                  const std::string& tp, NewFile& nf, bool allowSmartDelete) {
    for (int attempt = 0;; ++attempt) {
        MLError err;
        pendingBlocks_.fetch_add(static_cast<int64_t>(source.blocks), std::memory_order_relaxed);
        int errnum = openAndCopy(level.sfd, level.tfd, name, sp, tp, nf, err, static_cast<int64_t>(source.blocks));
        if (errnum == 0) return true;
        if (errnum == ENOENT) return false;  // the source item went away
        // A full target that Smart Delete makes room on is no failure of the
        // run: the error is reported only when it stands.
        if (errnum == ENOSPC && s_.prune && allowSmartDelete && attempt == 0 &&
            smartDelete(level, static_cast<int64_t>(source.size)))
            continue;
        reportCopyError(errnum, err.localizedDescription, sp, tp);
        return false;
    }
}

void CloneController::submitRegular(Level& level, const char* name, const ItemStat& source) {
    int sdir = level.sfd, tdir = level.tfd;
    std::string n = name, sp = srcPath_, tp = tgtPath_;
    Level* lp = &level;
    pendingBlocks_.fetch_add(static_cast<int64_t>(source.blocks), std::memory_order_relaxed);
    pool_->submit(
        [this, lp, sdir, tdir, n, source, sp, tp]() mutable {
            MLError err;
            NewFile nf;
            int errnum = openAndCopy(sdir, tdir, n.c_str(), sp, tp, nf, err, static_cast<int64_t>(source.blocks));
            if (errnum == 0) {
                finishNewFile(sdir, tdir, n.c_str(), source, nf, sp, tp);
                return;
            }
            if (errnum == ENOENT) return;  // the source item went away
            if (errnum == ENOSPC && s_.prune) {
                // Smart Delete runs on the walk's thread, once the folder's copies are done.
                std::lock_guard<std::mutex> l(retryMutex_);
                lp->retries.push_back({n, source, sp, tp});
                return;
            }
            reportCopyError(errnum, err.localizedDescription, sp, tp);
        },
        level.pendingCopies);
}

void CloneController::finishCopies(Level& level) {
    if (!pool_) return;
    pool_->drain(level.pendingCopies, [this] { foldAsyncProgress(); });
    counter_.write.blocks += asyncBlocks_.exchange(0);
    std::vector<Level::Retry> retries;
    {
        std::lock_guard<std::mutex> l(retryMutex_);
        retries.swap(level.retries);
    }
    for (auto& r : retries) {
        NewFile nf;
        if (copyRegular(level, r.name.c_str(), r.st, r.sp, r.tp, nf, true))
            finishNewFile(level.sfd, level.tfd, r.name.c_str(), r.st, nf, r.sp, r.tp);
    }
}

static bool caseFolded(int dirfd) {
    int f = 0;
    if (ioctl(dirfd, FS_IOC_GETFLAGS, &f) != 0) return false;
#ifdef FS_CASEFOLD_FL
    return (f & FS_CASEFOLD_FL) != 0;
#else
    return (f & 0x40000000) != 0;
#endif
}

// Removes an empty excluded folder from the target; false when it stays.
bool CloneController::removeExcludedFolder(Level& folder) {
    if (unlinkat(folder.parent->tfd, folder.name.c_str(), AT_REMOVEDIR) != 0) {
        out("WARNING: could not remove directory: %s, error: %s", tgtPath_.c_str(), strerror(errno));
        return false;
    }
    close(folder.tfd);
    folder.tfd = -1;
    return true;
}

void CloneController::folderPostOrder(Level& folder) {
    if (folder.tfd < 0) return;
    if (s_.prune) {
        std::vector<std::string> tnames;
        if (folder.targetsValid && folder.directive == COPY) {
            // What the folder held when it was read: since then the walk has
            // only made items of source names here and removed others, so
            // every name it may have to delete is in that listing.
            tnames.reserve(folder.targets.size());
            for (const TargetEntry& target : folder.targets) tnames.emplace_back(folder.nameOf(target));
        } else if (!readNames(folder.tfd, tnames)) {
            tnames.clear();
        }
        if (tnames.empty() && folder.directive == IGNORE && folder.parent && folder.parent->tfd >= 0) {
            if (removeExcludedFolder(folder)) return;
        } else if (folder.directive != IMMUTABLE && !folder.listingFailed) {
            // A source folder that could not be listed deletes nothing.
            std::vector<std::string_view> snames;
            snames.reserve(folder.entries.size());
            for (auto& entry : folder.entries) snames.emplace_back(folder.nameOf(entry), entry.nameLen);
            std::sort(snames.begin(), snames.end());
            bool caseless = !targetCaseSensitive_ || caseFolded(folder.tfd);
            for (auto& n : tnames) {
                if (std::binary_search(snames.begin(), snames.end(), std::string_view(n))) continue;
                std::string path = tgtPath_;
                if (path.empty() || path.back() != '/') path += '/';
                path += n;
                auto it = directives_.find(path);
                if (it != directives_.end() && it->second == IMMUTABLE) {
                    out("Preserving special file: %s", path.c_str());
                    continue;
                }
                ItemStat target;
                if (!statAt(folder.tfd, n.c_str(), target) || !onTarget(target)) continue;
                if (caseless) {
                    // On a target that ignores case the copier has written into
                    // this item already: give it the source's spelling.
                    const std::string_view* match = nullptr;
                    for (auto& sn : snames)
                        if (sn.size() == n.size() && strncasecmp(sn.data(), n.data(), n.size()) == 0) {
                            match = &sn;
                            break;
                        }
                    if (match) {
                        std::string to(*match);
                        ++epoch_;
                        renameat(folder.tfd, n.c_str(), folder.tfd, to.c_str());
                        continue;
                    }
                }
                remover_.removeAt(folder.tfd, n.c_str(), path);
            }
            // An excluded folder that has lost everything it held goes as well.
            if (folder.directive == IGNORE && folder.parent && folder.parent->tfd >= 0 &&
                readNames(folder.tfd, tnames) && tnames.empty() && removeExcludedFolder(folder))
                return;
        }
    }
    if (folder.directive != IMMUTABLE) folderMetadata(folder);
}

void CloneController::folderMetadata(Level& folder) {
    // The source folder's attributes through its own descriptor where it is
    // open, else as an entry of its parent (or the source root).
    XRef attributes = folder.sfd >= 0 ? XRef::ofFd(folder.sfd)
                                      : (folder.parent && folder.parent->sfd >= 0
                                             ? XRef::ofEntry(folder.parent->sfd, folder.name.c_str())
                                             : XRef::ofFd(sourceRootFd_));
    auto sourceACL = [&folder, this] {
        return folder.sfd >= 0 ? MLFSItemInfoACL::forFd(folder.sfd, true) : MLFSItemInfoACL::forPath(srcPath_);
    };
    metadata_.applyToFolder(folder.st, folder.tfd, attributes, sourceACL, srcPath_, tgtPath_);
}

}  // namespace mlcopy
