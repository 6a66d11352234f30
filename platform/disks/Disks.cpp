/*
 * Holds what the disk backends share: lookups over list(), the process's single backend, the
 * ordering of a listing, and the watch thread that turns rescans into events. A listing passes
 * through arrange, which gives it order, units and children. ScanWatch keeps the last listing,
 * scans again when a source wakes it or a tick expires, and hands both listings to diff, whose
 * events go to the handler in order. The lookups ask for a fresh list() each time and return
 * copies of its disks.
 */
#include "platform/disks/Disks.h"

#include "platform/Config.h"
#include "platform/LogChannel.h"
#include "platform/disks/Internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace platform::disks {

namespace fs = std::filesystem;
using namespace detail;

int mountFileSystem(const std::string& device, const std::string& target, const std::string& type, bool readOnly) {
    unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount(device.c_str(), target.c_str(), type.c_str(), flags, nullptr) == 0 ? 0 : errno;
}

std::optional<std::string> Disk::mountPath() const {
    // A value of another type counts as absent, as in the three accessors below.
    if (const auto* v = description.find(kDAVolumePath); v && v->isString()) return v->asString();
    return std::nullopt;
}
std::optional<std::string> Disk::volumeName() const {
    if (const auto* v = description.find(kDAVolumeName); v && v->isString()) return v->asString();
    return std::nullopt;
}
std::optional<std::string> Disk::volumeUUID() const {
    if (const auto* v = description.find(kDAVolumeUUID); v && v->isString()) return v->asString();
    return std::nullopt;
}
std::optional<std::string> Disk::volumeKind() const {
    if (const auto* v = description.find(kDAVolumeKind); v && v->isString()) return v->asString();
    return std::nullopt;
}

// Walks both names together, comparing digit runs by value and other characters one by one. For
// "loop2" and "loop10" the runs "2" and "10" differ in length, so the shorter is the smaller
// number. Nothing is converted to an integer, so long runs cannot overflow. "disk02" and "disk2"
// come out equivalent, neither less than the other.
bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            auto na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name is used up here, so the one with less left sorts first: "sda" before "sda1".
    return (a.size() - i) < (b.size() - j);
}

const char* eventKindName(EventKind k) {
    switch (k) {
        case EventKind::DiskAppeared:
            return "DiskAppeared";
        case EventKind::DiskDisappeared:
            return "DiskDisappeared";
        case EventKind::DescriptionChanged:
            return "DescriptionChanged";
        case EventKind::VolumeMounted:
            return "VolumeMounted";
        case EventKind::VolumeUnmounted:
            return "VolumeUnmounted";
        case EventKind::VolumeRenamed:
            return "VolumeRenamed";
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn when a
    // new kind has no case.
    return "?";
}

// ---------------------------------------------------------------------------
// Backend defaults

std::optional<Disk> Backend::byBSDName(std::string_view bsdName) {
    std::string n = stripDev(bsdName);
    for (auto& d : list())
        if (d.bsdName == n) return d;
    return std::nullopt;
}

std::optional<Disk> Backend::byMountPath(std::string_view path) {
    // Both sides are made canonical, so a trailing slash or a symlink in either path does not
    // prevent a match.
    const std::string want = canonicalMountPath(path);
    for (auto& d : list()) {
        auto mp = d.mountPath();
        if (mp && canonicalMountPath(*mp) == want) return d;
    }
    return std::nullopt;
}

std::optional<Disk> Backend::byDevicePath(std::string_view path) {
    std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        // Matching by device number finds the disk under whatever name its node has. Number 0
        // means a disk without a device and must not match.
        for (auto& d : list())
            if (d.device == st.st_rdev && d.device != 0) return d;
    }
    // Names under /dev that have no node here, as fixture disks may, can still be found by name.
    if (p.rfind("/dev/", 0) == 0) return byBSDName(p);
    return std::nullopt;
}

std::optional<Disk> Backend::byVolumeUUID(std::string_view uuid) {
    auto want = canonicalUUID(uuid);
    if (!want) return std::nullopt;
    // want holds a value here, so a disk without a UUID never equals it. Stored UUIDs must be
    // upper case, since just the argument is normalised.
    for (auto& d : list())
        if (d.volumeUUID() == want) return d;
    return std::nullopt;
}

bool Backend::deviceExists(std::string_view n) {
    std::string s(n);
    if (s.rfind("/dev/", 0) != 0) s = "/dev/" + s;
    return ::access(s.c_str(), F_OK) == 0;
}

// ---------------------------------------------------------------------------
// Process backend

namespace {
std::mutex gBackendMutex;
std::unique_ptr<Backend> gBackend;

std::unique_ptr<Backend> configuredBackend() {
    std::string which = Config::shared().diskBackend();
    if (which.empty() || which == "linux") return makeLinuxBackend();
    auto f = makeFixtureBackend(which);
    if (f) return std::move(*f);
    // A fixture that cannot be read describes no disks at all: never fall back
    // to the machine's own disks behind a test's back.
    LogChannel("com.fennik.Mirrorlark.Platform", "Disks")
        .error(fmt::format("Cannot read disk fixture {}: {}", which, f.error().describe()));
    return makeEmptyBackend();
}
}  // namespace

Backend& backend() {
    // The lock is held while configuredBackend runs and the mutex is not recursive, so nothing
    // called from there may call backend(). It covers the pointer, not later use of the reference:
    // a backend handed back by setBackend must live as long as references to it are in use.
    std::lock_guard lock(gBackendMutex);
    if (!gBackend) gBackend = configuredBackend();
    return *gBackend;
}

std::unique_ptr<Backend> setBackend(std::unique_ptr<Backend> b) {
    std::lock_guard lock(gBackendMutex);
    // After the swap b holds the previous backend, or null if none was made yet. Passing null
    // makes the next backend() call build the configured one again.
    std::swap(gBackend, b);
    return b;
}

std::expected<VolumeFacts, MLError> volumeFacts(const std::string& path) { return backend().volumeFacts(path); }

std::expected<std::uint64_t, MLError> availableBytes(const std::string& path) { return backend().availableBytes(path); }

// The default gathers all the facts to get one number; a backend with a cheaper way can override
// it.
std::expected<std::uint64_t, MLError> Backend::availableBytes(const std::string& path) {
    auto f = volumeFacts(path);
    if (!f) return std::unexpected(f.error());
    return f->availableBytes();
}

std::optional<std::string> mountPointOf(const std::string& path) {
    std::error_code ec;
    // canonical needs an existing path and resolves its links, so the mount found is that of the
    // real file. The answer comes from readMountInfo, not from backend().
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    auto m = mountHolding(real.string(), readMountInfo());
    if (!m) return std::nullopt;
    return m->mountPoint;
}

std::optional<Disk> wholeDiskOf(const Disk& d) {
    if (d.whole) return d;
    return backend().byBSDName(d.wholeDisk);
}

std::vector<Disk> childrenOf(const Disk& d) {
    std::vector<Disk> out;
    if (!d.whole) return out;
    // Asks for a new listing instead of using d.children, so the result reflects the disks present
    // now.
    for (auto& x : backend().list())
        if (!x.whole && x.wholeDisk == d.bsdName) out.push_back(x);
    return out;
}

std::optional<plist::Value> mediaProperty(const Disk& d, std::string_view key, bool searchParents) {
    if (const auto* v = d.media.find(key)) return *v;
    if (!searchParents) return std::nullopt;
    // Remembers the names visited, so parents that refer to each other end the search instead of
    // looping. The registry parent is preferred and the whole disk is the fallback: from disk3s1
    // the search goes to disk3, to that disk's registry parent disk0s2 if it names one, then to
    // disk0. The nearest disk with the key wins.
    std::set<std::string> seen{d.bsdName};
    std::optional<std::string> next = d.registryParent;
    if (!next && !d.whole) next = d.wholeDisk;
    while (next && !seen.count(*next)) {
        seen.insert(*next);
        auto p = backend().byBSDName(*next);
        if (!p) break;
        if (const auto* v = p->media.find(key)) return *v;
        next = p->registryParent;
        if (!next && !p->whole) next = p->wholeDisk;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// detail

namespace detail {

std::optional<std::string> readText(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    std::string t = std::move(*bytes);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

std::optional<int64_t> readNumber(const std::string& path) {
    auto t = readText(path);
    if (!t || t->empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll reports overflow through errno, which it does not clear itself. Text after the
    // digits is ignored, so "8:1" reads as 8.
    errno = 0;
    long long v = std::strtoll(t->c_str(), &end, 10);
    if (errno || end == t->c_str()) return std::nullopt;
    return v;
}

std::string trim(std::string s) {
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    size_t e = s.size();
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> canonicalUUID(std::string_view s) {
    // Shorter volume identifiers, such as FAT's "1234-ABCD", are not UUIDs here and give nullopt.
    if (s.size() != 36) return std::nullopt;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    }
    return upper(std::string(s));
}

std::string stripDev(std::string_view s) {
    if (s.rfind("/dev/", 0) == 0) s.remove_prefix(5);
    return std::string(s);
}

std::string canonicalMountPath(std::string_view path) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist, so a mount point that is
    // absent from this machine can still be compared.
    std::string c = fs::weakly_canonical(fs::path(path), ec).string();
    if (ec || c.empty()) c = std::string(path);
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return c;
}

// Sorts the listing into whole disks, each followed by its children, and fills in units and leaf
// flags. The pointers used here aim into disks, which must not change size before the final
// assignment. Meant for a freshly built listing: place stores the unit in the description, so a
// second pass would take the old units as fixed.
void arrange(std::vector<Disk>& disks) {
    std::vector<Disk*> wholes;
    for (auto& d : disks)
        if (d.whole) wholes.push_back(&d);
    std::sort(wholes.begin(), wholes.end(), [](Disk* a, Disk* b) { return naturalLess(a->bsdName, b->bsdName); });
    std::map<std::string, int64_t> unitOf;
    for (size_t i = 0; i < wholes.size(); ++i) {
        // Fixtures may fix a unit of their own (disk3 is unit 3); keep it then.
        if (!wholes[i]->description.contains(kDAMediaBSDUnit)) wholes[i]->unit = static_cast<int64_t>(i);
        // The index is the default unit: loop2 and loop10 alone get 0 and 1. Children look theirs
        // up here by the name of their whole disk.
        unitOf[wholes[i]->bsdName] = wholes[i]->unit;
    }
    std::map<std::string, std::vector<Disk*>> kids;
    for (auto& d : disks)
        if (!d.whole) kids[d.wholeDisk].push_back(&d);
    for (auto& [w, v] : kids)
        std::sort(v.begin(), v.end(), [](Disk* a, Disk* b) {
            // Children without a partition number count as 0 and come first, ordered among
            // themselves by name.
            int pa = a->partition.value_or(0), pb = b->partition.value_or(0);
            if (pa != pb) return pa < pb;
            return naturalLess(a->bsdName, b->bsdName);
        });
    std::vector<Disk> out;
    out.reserve(disks.size());
    std::set<const Disk*> placed;
    auto place = [&](Disk& d) {
        auto u = unitOf.find(d.whole ? d.bsdName : d.wholeDisk);
        if (u != unitOf.end()) d.unit = u->second;
        d.description.set(kDAMediaBSDUnit, d.unit);
        d.media.set(kIOBSDUnit, d.unit);
        // Tracked by address because the move below leaves the disk's name unspecified, so the
        // name cannot tell later whether it was placed.
        placed.insert(&d);
        out.push_back(std::move(d));
    };
    for (Disk* w : wholes) {
        w->children.clear();
        auto it = kids.find(w->bsdName);
        // The children's names have to be copied before place moves those disks away.
        if (it != kids.end())
            for (Disk* c : it->second) w->children.push_back(c->bsdName);
        // A leaf flag that the backend has already set is kept.
        if (!w->description.contains(kDAMediaLeaf)) w->description.set(kDAMediaLeaf, w->children.empty());
        if (!w->media.contains(kIOLeaf)) w->media.set(kIOLeaf, w->children.empty());
        place(*w);
        if (it != kids.end())
            for (Disk* c : it->second) place(*c);
    }
    // Children whose whole disk is missing keep their place at the end.
    for (auto& d : disks)
        if (!placed.count(&d) && !d.bsdName.empty()) out.push_back(std::move(d));
    disks = std::move(out);
}

// Compares two listings by name and identity. Losses come first, so a name reused for another disk
// reads as one leaving and one arriving: when mounted loop0 changes its backing file, the events
// are VolumeUnmounted, DiskDisappeared, DiskAppeared and, if mounted again, VolumeMounted.
std::vector<Event> diff(const std::vector<Disk>& before, const std::vector<Disk>& after) {
    std::map<std::string, const Disk*> b, a;
    for (auto& d : before) b[d.bsdName] = &d;
    for (auto& d : after) a[d.bsdName] = &d;
    std::vector<Event> out;
    auto same = [](const Disk& x, const Disk& y) { return x.identity == y.identity; };
    for (auto& d : before) {
        auto ai = a.find(d.bsdName);
        if (ai != a.end() && same(d, *ai->second)) continue;
        if (auto mp = d.mountPath()) {
            Event e{EventKind::VolumeUnmounted, d, {}, mp, {}, d.volumeName(), {}};
            out.push_back(std::move(e));
        }
        out.push_back(Event{EventKind::DiskDisappeared, d, {}, {}, {}, {}, {}});
    }
    for (auto& d : after) {
        auto it = b.find(d.bsdName);
        if (it == b.end() || !same(*it->second, d)) {
            out.push_back(Event{EventKind::DiskAppeared, d, {}, {}, {}, {}, {}});
            if (auto mp = d.mountPath())
                out.push_back(Event{EventKind::VolumeMounted, d, {}, {}, mp, {}, d.volumeName()});
            continue;
        }
        const Disk& old = *it->second;
        // Only descriptions are compared; a change in media alone brings no event.
        if (old.description == d.description) continue;
        std::vector<std::string> keys;
        // One branch is a temporary, so the conditional yields a temporary either way; binding it
        // to a const reference keeps it alive through the loop body.
        const auto& od = old.description.isDict() ? old.description.asDict() : plist::Dict{};
        const auto& nd = d.description.isDict() ? d.description.asDict() : plist::Dict{};
        // The unit is a place among the present whole disks: other disks coming
        // and going move it without changing this disk.
        for (auto& e : nd)
            if ((!od.contains(e.key) || !(od[e.key] == e.value)) && e.key != kDAMediaBSDUnit) keys.push_back(e.key);
        for (auto& e : od)
            if (!nd.contains(e.key)) keys.push_back(e.key);
        // Empty when nothing but the unit moved, which is not reported.
        if (keys.empty()) continue;
        out.push_back(Event{EventKind::DescriptionChanged, d, keys, {}, {}, {}, {}});
        auto op = old.mountPath(), np = d.mountPath();
        auto on = old.volumeName(), nn = d.volumeName();
        if (!op && np) {
            out.push_back(Event{EventKind::VolumeMounted, d, {}, {}, np, {}, nn});
        } else if (op && !np) {
            out.push_back(Event{EventKind::VolumeUnmounted, d, {}, op, {}, on, {}});
        } else if (op && np) {
            // The name is tested first, so a rename that also moves the mount point, say "Backup"
            // at /media/Backup to "Archive" at /media/Archive, is one VolumeRenamed with both
            // paths. A new path under the same name becomes an unmount and a mount.
            if (on != nn) {
                out.push_back(Event{EventKind::VolumeRenamed, d, {}, op, np, on, nn});
            } else if (*op != *np) {
                out.push_back(Event{EventKind::VolumeUnmounted, d, {}, op, {}, on, {}});
                out.push_back(Event{EventKind::VolumeMounted, d, {}, {}, np, {}, nn});
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// watch thread

ScanWatch::ScanWatch(Scanner scan, EventHandler handler, const WatchOptions& o, std::vector<Source> sources, int tickMs)
    : scan_(std::move(scan)), sources_(std::move(sources)), tickMs_(tickMs) {
    if (o.queue) {
        auto q = o.queue;
        // The block runs later, so it takes its own copies of the handler and the event and needs
        // nothing from the watch.
        handler_ = [q, h = std::move(handler)](const Event& e) { q.async([h, e] { h(e); }); };
    } else {
        handler_ = std::move(handler);
    }
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Scanned on the caller's thread before the constructor returns, which fixes the state that
    // later events are measured against. The handler, wake descriptor and this listing must all be
    // ready before the thread starts.
    last_ = scan_(false);
    std::vector<Disk> existing;
    if (o.reportExisting) existing = last_;
    thread_ = std::thread([this, existing = std::move(existing)] {
        // Disks already present are reported from the watch thread, ahead of any change. Those
        // that are mounted get no VolumeMounted event of their own.
        for (auto& d : existing) {
            if (stop_) return;
            handler_(Event{EventKind::DiskAppeared, d, {}, {}, {}, {}, {}});
        }
        run();
    });
}

ScanWatch::~ScanWatch() {
    // The flag is set before the write, so the thread sees it once poll wakes. The join waits for
    // a handler call in progress, which is why a handler must not destroy its own watch.
    stop_ = true;
    uint64_t one = 1;
    if (wakeFd_) (void)::write(wakeFd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void ScanWatch::run() {
    while (!stop_) {
        std::vector<pollfd> p;
        // The wake descriptor takes slot 0, so slot i belongs to sources_[i - 1] below.
        p.push_back({wakeFd_.get(), POLLIN, 0});
        for (auto& s : sources_) p.push_back({s.fd.get(), s.events, 0});
        // Without a positive tick the wait has no time limit, and r is 0 only when a tick expired.
        int r = ::poll(p.data(), p.size(), tickMs_ > 0 ? tickMs_ : -1);
        if (stop_) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r > 0) {
            for (size_t i = 1; i < p.size(); ++i)
                if (p[i].revents && sources_[i - 1].drain) sources_[i - 1].drain(p[i].fd);
            // Let a burst of related changes settle (a mount brings a uevent and
            // a mountinfo change) so one rescan sees them all.
            ::poll(nullptr, 0, 25);
            // Drains again what arrived during the pause; otherwise it would wake the next poll at
            // once for changes this scan already sees. The zero timeout skips sources with nothing
            // waiting.
            for (size_t i = 1; i < p.size(); ++i) {
                pollfd q{p[i].fd, p[i].events, 0};
                if (::poll(&q, 1, 0) > 0 && sources_[i - 1].drain) sources_[i - 1].drain(q.fd);
            }
        }
        // The scanner is told true when a tick led here and false when a source did.
        std::vector<Disk> now = scan_(r == 0);
        auto events = diff(last_, now);
        // The events hold copies of their disks, so last_ can be replaced before they are
        // delivered.
        last_ = std::move(now);
        for (auto& e : events) {
            // Checked before each event, so a stop during a burst drops the rest.
            if (stop_) break;
            handler_(e);
        }
    }
}

// ---------------------------------------------------------------------------

std::string volumesRoot() { return Config::shared().volumesRoot().string(); }

// Picks a folder path under root for a volume. A slash would split the path, so "Work/Home"
// becomes "Work:Home". An existing empty folder is used again; if "Backup" has contents, "Backup
// 1" is tried next, then "Backup 2". A folder that cannot be read counts as occupied, because
// is_empty returns false on an error.
std::string mountNameFor(const std::string& root, const std::string& name) {
    std::string base = name.empty() ? "Untitled" : name;
    for (auto& c : base)
        if (c == '/') c = ':';
    std::error_code ec;
    std::string candidate = root + "/" + base;
    for (int n = 1; fs::exists(candidate, ec) && !fs::is_empty(candidate, ec); ++n)
        candidate = root + "/" + base + " " + std::to_string(n);
    return candidate;
}

}  // namespace detail
}  // namespace platform::disks
