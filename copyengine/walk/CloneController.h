#pragma once
// One ordered walk of the source volume that brings the target volume in line
// with it: directives, item compare and copy, removal of what the source
// lacks (-x), folder metadata at each folder's post-order, counters.
//
// Every target operation is relative to an open folder descriptor and never
// follows a symbolic link; the walk reads folders with getdents64 and statx
// relative to the folder's descriptor, so no item costs a path lookup from
// the root.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "copyengine/item/CopyChoices.h"
#include "copyengine/item/Directives.h"
#include "copyengine/item/ItemCompare.h"
#include "copyengine/item/ItemStat.h"
#include "copyengine/item/Metadata.h"
#include "copyengine/item/RegularFile.h"
#include "copyengine/prune/TargetRemover.h"
#include "copyengine/support/Progress.h"
#include "copyengine/support/WorkPool.h"
#include "copyengine/volume/MountedVolume.h"
#include "copyengine/walk/ReadAhead.h"
#include "platform/base/MLError.h"

namespace mlcopy {

struct EngineSettings : CopyChoices {
    std::string bundleCopyScripts;  // the bundle's "Copy Scripts" folder
    std::string tmutilPath;         // the snapshot-thinning tool
    std::string platformBin;        // the folder of the platform tools
    bool atLeast1013 = true;
};

struct MLHardLink {
    std::string path;  // target path (relative to the target root) of the group's first member
    InodeKey inode;    // the target inode of that first member
    bool visited = false;
    uint32_t seen = 0;  // members the walk has handled
};

class CloneController {
public:
    explicit CloneController(EngineSettings settings);
    ~CloneController();

    // The whole copy; returns when the walk is done. Fatal errors end the process.
    void cloneVolume(const MountedVolume& source, const MountedVolume& target, const std::string* scriptPath,
                     int targetRootFd);

    const Counters& counters() const { return counter_; }
    // The item being handled, for reports of a failure that escapes the walk.
    const std::string& fullSourceItemPath() const { return srcPath_; }
    const std::string& fullTargetItemPath() const { return tgtPath_; }

private:
    struct Entry {
        ItemStat st;
        uint32_t nameOff = 0;
        uint16_t nameLen = 0;
        int statErr = 0;
        int32_t xlen = -1;  // length of the attribute name list read ahead, -1 when not read
        uint32_t xoff = 0;  // where that list starts in the folder's `xnames`
    };
    // The target folder's items as they were when the folder was read.
    struct TargetEntry {
        ItemStat st;
        uint32_t nameOff = 0;
        uint32_t xoff = 0;
        int32_t xlen = -1;
        bool used = false;
    };
    // One reading of a folder, source and target side.
    struct Listing {
        int sfd = -1;
        int openErr = 0;  // the source folder could not be opened
        bool listingFailed = false;
        int listErr = 0;
        std::vector<Entry> entries;
        std::string names, xnames;
        std::vector<TargetEntry> targets;
        std::string tnames, txnames;
        bool targetsValid = false;
        const char* nameOf(const Entry& entry) const { return names.data() + entry.nameOff; }
        const char* nameOf(const TargetEntry& target) const { return tnames.data() + target.nameOff; }
        // The target item of that name (`targets` is sorted by name), or none.
        TargetEntry* findTarget(const char* name) {
            auto it =
                std::lower_bound(targets.begin(), targets.end(), name,
                                 [this](const TargetEntry& t, const char* n) { return std::strcmp(nameOf(t), n) < 0; });
            return it != targets.end() && !std::strcmp(nameOf(*it), name) ? &*it : nullptr;
        }
        const TargetEntry* findTarget(const char* name) const { return const_cast<Listing*>(this)->findTarget(name); }
    };
    struct Scan;
    // The subfolders of a folder that has been read, for the workers to read
    // ahead in walk order wherever in the tree they lie; shared by the walk
    // and the workers under `aheadMutex_`. Its descriptors are its own, so
    // that it outlives neither the folder's nor the read-ahead's.
    struct Subfolders {
        Subfolders() = default;
        Subfolders(const Subfolders&) = delete;
        Subfolders& operator=(const Subfolders&) = delete;
        ~Subfolders();
        std::vector<uint32_t> position;  // the folder's place in walk order: its entry indexes from the root
        int sfd = -1, tfd = -1;
        std::vector<int> retiredTfds;  // target descriptors replaced while read-aheads may still use them
        uint64_t epoch = 0;            // what a read-ahead of a folder the walk does not hold yet is as old as
        uint32_t generation = 0;       // changes when the walk replaces the target side
        bool live = false;             // the walk holds the folder: its target side is the walk's own
        bool wantTarget = false;
        bool closed = false, queued = false;
        struct Child {
            uint32_t index = 0;  // in the folder's entries
            std::string name;
            std::shared_ptr<Scan> scan;
        };
        std::vector<Child> list;  // in walk order
        size_t next = 0;          // the first child not started (nor passed by the walk)
    };
    struct WalkOrder {
        bool operator()(const Subfolders* a, const Subfolders* b) const;
    };
    // A subfolder read by a worker before the walk reaches it. Its target
    // side is trusted only while nothing that could have changed the target
    // happened since it was started (`epoch`) and it was read from the
    // target folder the walk holds (`from`, `generation`).
    struct Scan {
        explicit Scan(ClaimSignal& signal) : claim(signal) {}
        ReadAheadClaim claim;
        int psfd = -1, ptfd = -1;
        std::string name;
        uint64_t epoch = 0;
        const Subfolders* from = nullptr;
        uint32_t generation = 0;
        bool wantTarget = false;
        std::vector<uint32_t> position;
        Listing lst;
        int tfd = -1;  // the target folder, when it is one
        bool tstOk = false;
        ItemStat tst;
        long txlen = -1;  // its own attribute name list
        std::string txraw;
        uint64_t prefetched = 0;  // data read in ahead for its files
        std::shared_ptr<Subfolders> children;
    };
    struct Level : Listing {
        Level* parent = nullptr;
        int tfd = -1;
        size_t srcLen = 0, tgtLen = 0;
        int directive = COPY;
        int depth = 0;
        bool hasDirectivesBelow = false;
        std::string name;  // this folder's name in its parent
        ItemStat st;
        std::vector<uint32_t> position;  // entry indexes from the root
        std::shared_ptr<Subfolders> children;
        size_t pendingCopies = 0;  // copies of this folder's files under way (guarded by the pool)
        struct Retry {
            std::string name;
            ItemStat st;
            std::string sp, tp;
        };
        std::vector<Retry> retries;  // guarded by retryMutex_
    };

    void walkFolder(Level& level);
    void readFolder(Listing& lst, int tfd, bool onWorker);
    void readTargets(Listing& lst, int tfd);
    void runScan(Scan& scan);
    uint64_t prefetchData(const Listing& lst);
    std::shared_ptr<Subfolders> subfoldersOf(const Listing& lst, const std::vector<uint32_t>& position, int tfd,
                                             uint64_t epoch, bool live, bool wantTarget);
    void offer(const std::shared_ptr<Subfolders>& set);
    void adoptSubfolders(Level& folder, Scan* scan, bool targetAdopted);
    bool roomForScan() const;
    void startPumps(bool walkWaits = false);
    void pumpReadAhead();
    void closeSubfolders(std::shared_ptr<Subfolders>& set) noexcept;
    void dropScan(Scan& scan) noexcept;
    void finishScans(Level& level) noexcept;
    void handleEntry(Level& level, const Entry& entry);
    void folderPreOrder(Level& level, const Entry& entry, int directive);
    std::shared_ptr<Scan> takeReadAhead(Level& level, const Entry& entry);
    int existingTargetFolder(Level& level, const char* name, bool isRoot, Scan* scan, bool scanHolds, int directive,
                             bool& fromScan);
    void countRoot(const Level& root, const ItemStat& source);
    void listFolder(Level& level, Level& folder, Scan* scan, bool targetsRead, const char* name, int directive);
    void folderPostOrder(Level& folder);
    bool removeExcludedFolder(Level& folder);
    void processDirective(Level& level, const Entry& entry, int code, bool preOrderFolder, const std::string& linkText);
    void copyItem(Level& level, const Entry& entry, const std::string& linkText);
    bool targetStays(Level& level, const char* name, const ItemStat& source, const ItemStat& target,
                     const MLHardLink* rec, const std::string& relTarget);
    bool linkToGroup(Level& level, const char* name, const ItemStat& source, const MLHardLink& rec, bool& linkMade);
    // How a target item was made.
    enum class Made { made, withMetadata, byWorker, stop };
    Made makeItem(Level& level, const Entry& entry, const std::string& linkText);
    std::optional<bool> attributesDiffer(Level& level, const Entry& entry, const TargetEntry* cached);
    bool ensureTargetFolder(Level& level);
    void entryError(const char* tag, const char* path, int err, int directive);

    // Target side helpers.
    int openRegular(int sdir, int tdir, const char* name, const std::string& sp, const std::string& tp, int& sfd,
                    NewFile& nf, MLError& err);
    // `pending` is the part of the file's blocks counted in `pendingBlocks_`.
    int openAndCopy(int sdir, int tdir, const char* name, const std::string& sp, const std::string& tp, NewFile& nf,
                    MLError& err, int64_t pending);
    void foldAsyncProgress();
    bool copyRegular(Level& level, const char* name, const ItemStat& source, const std::string& sp,
                     const std::string& tp, NewFile& nf, bool allowSmartDelete);
    // Metadata, then the name, then the flags of a new copy; the copy is closed.
    bool finishNewFile(int sdir, int tdir, const char* name, const ItemStat& source, NewFile& nf, const std::string& sp,
                       const std::string& tp);
    void reportCopyError(int errnum, const std::string& description, const std::string& sp, const std::string& tp);
    void submitRegular(Level& level, const char* name, const ItemStat& source);
    void finishCopies(Level& level);
    void folderMetadata(Level& folder);
    bool smartDelete(Level& level, int64_t amount);
    int openSourceDir(int dirfd, const char* name);
    int openTargetDir(int dirfd, const char* name);
    bool ignored(int err) const;
    // The item lies in the volume being copied from / to, not in another file
    // system or another mount of one below it.
    bool onSource(const ItemStat& st) const;
    bool onTarget(const ItemStat& st) const;
    TargetEntry* cachedTarget(Level& level, const char* name, bool& known);

    std::string relSource(size_t len) const;  // source path below the mount, for messages

    EngineSettings s_;
    Metadata metadata_;  // reads s_
    TargetRemover remover_;
    Counters counter_;
    std::unique_ptr<ProgressReporter> progress_;
    DirectiveMap directives_;
    std::unordered_map<std::string, bool> directiveAncestors_;
    std::unordered_map<InodeKey, MLHardLink, InodeKeyHash> linkMap_;  // by source inode
    std::unordered_map<InodeKey, InodeKey, InodeKeyHash> inodeMap_;   // target inode -> source inode
    std::string srcPath_, tgtPath_;
    std::string sourceMount_, targetMount_;
    size_t sourceMountLen_ = 0;
    dev_t sourceDev_ = 0, targetDev_ = 0;
    uint64_t sourceMnt_ = 0, targetMnt_ = 0;
    int sourceRootFd_ = -1, targetRootFd_ = -1;
    bool targetSupportsHardLinks_ = true, targetCaseSensitive_ = true;
    bool nanoTimes_ = false;  // both volumes keep nanoseconds: times are compared to them
    std::string targetName_;
    std::string lastFolder_;
    bool safetyNetJettisoned_ = false;
    std::mutex retryMutex_;
    std::atomic<int64_t> asyncBlocks_{0};
    std::atomic<int64_t> pendingBlocks_{0};  // evaluated blocks of files whose copy is not done
    std::thread::id walkThread_;
    // Read-ahead bookkeeping (walk thread only, but for the entry count).
    // epoch_ changes on the walk's thread and is read by the workers as they start a read-ahead.
    std::atomic<uint64_t> epoch_{0};
    std::atomic<long> heldEntries_{0};
    std::atomic<uint64_t> prefetchHeld_{0};
    std::mutex aheadMutex_;
    std::set<Subfolders*, WalkOrder> frontier_;  // folders with subfolders still to read, by their next one
    size_t started_ = 0;                         // read-aheads started and not yet taken or dropped
    unsigned pumps_ = 0;                         // workers' read-ahead tasks queued or running
    size_t pumpGroup_ = 0;
    ClaimSignal scanSignal_;
    // Last, so that it goes first: whatever is still queued runs while every
    // member its work refers to is there.
    std::unique_ptr<WorkPool> pool_;
};

}  // namespace mlcopy
