/*
 * Answers each read from cached property lists, checked against the files before use, and turns
 * each write into a rewrite of the domain's whole file. The typed getters go through objectForKey,
 * which copies the value out under a lock and leaves conversion to them. mutex_ guards an
 * instance's domains and registered values, and lookup and Domain::refresh rely on their caller
 * holding it. Two further mutexes guard what the process shares: the argument domain and the
 * standard instance.
 */
#include "platform/UserDefaults.h"

#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/base/Posix.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Not held together with an instance's mutex_ anywhere here: readers finish with one before taking
// the other, so no lock order has to be kept.
std::mutex gArgumentsMutex;
// A function-local static is built on first use, so it is ready even during another file's static
// initialization. Callers hold gArgumentsMutex for as long as they use the reference.
plist::Dict& argumentDomain() {
    static plist::Dict d;
    return d;
}

// Covers the pointer only; work on the instance itself is guarded by its own mutex_.
std::mutex gStandardMutex;
std::unique_ptr<UserDefaults> gStandard;

// The name becomes one path component, so a slash must not lead out of the folder and a NUL must
// not cut the path short in C calls. With ".plist" added, 240 bytes become 246, within the usual
// 255-byte limit for file names.
bool validDomainName(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos && n.find('\0') == n.npos && n.size() <= 240;
}

// The text forms of a number or a Boolean the way typed lookups read them.
std::optional<int64_t> textAsInteger(const std::string& s) {
    // Only these exact spellings count: "Yes" or " YES" matches neither list, fails both number
    // parses below and gives no value.
    if (s == "YES" || s == "yes" || s == "true" || s == "TRUE" || s == "Y" || s == "y") return 1;
    if (s == "NO" || s == "no" || s == "false" || s == "FALSE" || s == "N" || s == "n") return 0;
    size_t start = s.find_first_not_of(" \t");
    if (start == s.npos) return std::nullopt;
    const char* b = s.data() + start;
    // from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    if (*b == '+') ++b;
    int64_t v = 0;
    // Parsing stops at the first character that does not fit, so "12abc" gives 12 and "3.9" gives
    // 3.
    auto r = std::from_chars(b, s.data() + s.size(), v);
    if (r.ec != std::errc()) {
        // Reached by text such as ".5", where the integer parse finds no digit: it reads as 0.5
        // and is cut to 0.
        double d = 0;
        auto rd = std::from_chars(b, s.data() + s.size(), d);
        if (rd.ec != std::errc()) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return v;
}

std::optional<double> textAsDouble(const std::string& s) {
    size_t start = s.find_first_not_of(" \t");
    if (start == s.npos) return std::nullopt;
    const char* b = s.data() + start;
    if (*b == '+') ++b;
    double d = 0;
    auto r = std::from_chars(b, s.data() + s.size(), d);
    // Words are tried after numbers here: "YES" is no number, so textAsInteger turns it into 1 and
    // the result is 1.0.
    if (r.ec != std::errc()) {
        auto i = textAsInteger(s);
        if (!i) return std::nullopt;
        return double(*i);
    }
    return d;
}

// Holds an exclusive lock on the Preferences folder while a domain is rewritten.
class FolderLock {
public:
    // The folder is locked rather than the file because a write renames a new file into place; a
    // lock on the old file would not hold back a writer that opens the new one.
    explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_) {
            // A signal can interrupt the wait for the lock, so the call is repeated.
            while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    bool locked() const { return bool(fd_); }

private:
    UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

// ---- Domain

void UserDefaults::Domain::refresh(bool force) {
    struct stat st {};
    // A file that cannot be found counts as an empty, readable domain, which lets modify create it
    // on the first write.
    if (::stat(path.c_str(), &st) != 0) {
        if (exists || force) values.clear();
        exists = false;
        readable = true;
        return;
    }
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!force && exists && st.st_dev == dev && st.st_ino == ino && st.st_size == size && mtime == mtimeNs) return;
    // The identity is taken before the file is read. If the file is replaced in between, the next
    // refresh sees a different identity and loads again, instead of keeping old values under a new
    // identity.
    exists = true;
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    mtimeNs = mtime;
    auto v = plist::readFile(path);
    if (v && v->isDict()) {
        values = std::move(v->asDict());
        readable = true;
    } else {
        // The identity stays recorded, so a damaged file is not parsed again until it changes or a
        // refresh is forced. Until then readable stays false, which modify checks before it
        // writes.
        values.clear();
        readable = false;
    }
}

// ---- UserDefaults

std::string UserDefaults::standardDomainName() {
    std::string id = Bundle::programBundleIdentifier();
    if (!id.empty()) return id;
    std::string name = Bundle::runningExecutable().filename().string();
    // The constructor throws for an invalid name, so an executable name that cannot serve as a
    // domain is replaced by a fixed one.
    return validDomainName(name) ? name : std::string("unknown");
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(gStandardMutex);
    if (!gStandard) gStandard = std::make_unique<UserDefaults>(standardDomainName());
    return *gStandard;
}

// References obtained from standard() earlier dangle after this. The next standard() call works
// out the name and path anew and starts without registered defaults or suites.
void UserDefaults::resetStandardForTesting() {
    std::lock_guard lock(gStandardMutex);
    gStandard.reset();
}

UserDefaults::UserDefaults(std::string domain) {
    if (!validDomainName(domain)) throw std::invalid_argument("invalid user-defaults domain name: " + domain);
    // Must come before the move below, which empties `domain`. No file is read yet; the first
    // lookup does that.
    domain_.path = fileForDomain(domain);
    domain_.name = std::move(domain);
}

fs::path UserDefaults::fileForDomain(std::string_view domain) {
    // The suffix is appended to the text, since replacing an extension would turn
    // "com.example.app" into "com.example.plist". The name is not checked here.
    return folders::preferences() / (std::string(domain) + ".plist");
}

bool UserDefaults::domainExists(std::string_view domain) {
    if (!validDomainName(domain)) return false;
    // With an error code, a failing check gives false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(fileForDomain(domain), ec);
}

void UserDefaults::setArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes empty text, because a std::string cannot be built from null and
    // dropping it would shift the pairs.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    setArguments(args);
}

void UserDefaults::setArguments(const std::vector<std::string>& args) {
    plist::Dict d;
    // For "-Depth", "-3", "file", "-Last" the first two form a pair, even though the value starts
    // with a dash; "file" is skipped and "-Last" has no value after it, so it is ignored.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
        d.set(a.substr(1), args[i + 1]);
        ++i;
    }
    std::lock_guard lock(gArgumentsMutex);
    // The new set replaces the previous one whole, and the lock is held only for this swap.
    argumentDomain() = std::move(d);
}

void UserDefaults::registerDefaults(const plist::Dict& defaults) {
    std::lock_guard lock(mutex_);
    // Merges into what was registered before: keys absent from `defaults` keep their earlier
    // values. Nothing goes to disk.
    for (const auto& e : defaults) registration_.set(e.key, e.value);
}

void UserDefaults::addSuiteNamed(const std::string& name) {
    if (!validDomainName(name)) throw std::invalid_argument("invalid user-defaults domain name: " + name);
    std::lock_guard lock(mutex_);
    // The own domain is already searched first, and a suite already present keeps its place;
    // suites are searched in the order they were added.
    if (name == domain_.name) return;
    for (const auto& s : suites_)
        if (s.name == name) return;
    Domain d;
    d.name = name;
    d.path = fileForDomain(name);
    suites_.push_back(std::move(d));
}

void UserDefaults::removeSuiteNamed(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(suites_, [&](const Domain& d) { return d.name == name; });
}

// The pointer leads into a cached dictionary that the next refresh may replace, so the caller must
// copy the value before releasing mutex_. A suite is checked on disk only when the domains before
// it lack the key.
const plist::Value* UserDefaults::lookup(std::string_view key) const {
    domain_.refresh();
    if (const plist::Value* v = domain_.values.find(key)) return v;
    for (auto& s : suites_) {
        s.refresh();
        if (const plist::Value* v = s.values.find(key)) return v;
    }
    return registration_.find(key);
}

plist::Value UserDefaults::objectForKey(std::string_view key) const {
    {
        std::lock_guard lock(gArgumentsMutex);
        // A hit here returns without touching the disk.
        if (const plist::Value* v = argumentDomain().find(key)) return *v;
    }
    std::lock_guard lock(mutex_);
    const plist::Value* v = lookup(key);
    return v ? *v : plist::Value();
}

std::string UserDefaults::stringForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    if (v.isString()) return v.asString();
    // Unsigned values are printed separately because those above the int64_t maximum would not fit
    // the signed form.
    if (v.isInteger()) return v.isUnsigned() ? std::to_string(v.asUInt()) : std::to_string(v.asInt());
    if (v.isReal()) return plist::toOpenStep(v);
    if (v.isBool()) return v.asBool() ? "1" : "0";
    return {};
}

std::vector<std::string> UserDefaults::stringArrayForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    std::vector<std::string> out;
    if (!v.isArray()) return out;
    for (const auto& e : v.asArray()) {
        // One element that is not text empties the whole result, rather than leaving a partial
        // list.
        if (!e.isString()) return {};
        out.push_back(e.asString());
    }
    return out;
}

plist::Array UserDefaults::arrayForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    // `v` is this call's own copy, so moving out of it leaves the cached domain intact.
    return v.isArray() ? std::move(v.asArray()) : plist::Array{};
}

plist::Dict UserDefaults::dictionaryForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    return v.isDict() ? std::move(v.asDict()) : plist::Dict{};
}

std::optional<plist::Data> UserDefaults::dataForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    if (!v.isData()) return std::nullopt;
    return v.asData();
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    if (v.isNumber()) return v.asInt();
    if (v.isString()) return textAsInteger(v.asString()).value_or(0);
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    if (v.isNumber()) return v.asReal();
    if (v.isString()) return textAsDouble(v.asString()).value_or(0.0);
    return 0.0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    plist::Value v = objectForKey(key);
    if (v.isNumber()) return v.asBool();
    // Text goes through the integer reading: "5" is true, while "0.7" is cut to 0 and so is false.
    if (v.isString()) return textAsInteger(v.asString()).value_or(0) != 0;
    return false;
}

std::expected<void, MLError> UserDefaults::modify(const std::function<void(plist::Dict&)>& change) {
    // The mutex holds back threads using this instance; the folder lock holds back other processes
    // and other instances on the same folder. Both last until return, so the final refresh is
    // covered too.
    std::lock_guard lock(mutex_);
    fs::path dir = domain_.path.parent_path();
    // The folder has to exist before it can be opened for locking.
    if (auto r = folders::ensureFolder(dir, 0700); !r) return r;
    FolderLock folderLock(dir);
    if (!folderLock.locked()) {
        return std::unexpected(posixError(errno, dir.string()));
    }
    // Start from what is on disk now, so that another writer's keys survive.
    domain_.refresh(true);
    // Going on would replace the unreadable file with one holding little more than the new key.
    if (!domain_.readable)
        return std::unexpected(
            MLError("NSCocoaErrorDomain", 259,
                    fmt::format("{}: not a readable property list; left untouched", domain_.path.string())));
    // The change is made on a copy, so a failed write leaves the cache as it was read from disk.
    plist::Dict values = domain_.values;
    change(values);
    if (auto r = plist::writeFile(domain_.path, values, plist::Format::XML, 0600); !r) return r;
    domain_.refresh(true);
    return {};
}

std::expected<void, MLError> UserDefaults::setObject(plist::Value value, std::string_view key) {
    std::string k(key);
    return modify([&](plist::Dict& d) {
        // modify calls this at most once, so the value can be moved out. Erasing an absent key
        // still rewrites the file.
        if (value.isNone())
            d.erase(k);
        else
            d.set(k, std::move(value));
    });
}

plist::Dict UserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    domain_.refresh();
    return domain_.values;
}

std::expected<void, MLError> UserDefaults::setPersistentDomain(const plist::Dict& values) {
    std::lock_guard lock(mutex_);
    fs::path dir = domain_.path.parent_path();
    if (auto r = folders::ensureFolder(dir, 0700); !r) return r;
    FolderLock folderLock(dir);
    // Nothing is merged from disk, so the old file is not read first and an unreadable one does
    // not stop the write.
    if (auto r = plist::writeFile(domain_.path, values, plist::Format::XML, 0600); !r) return r;
    domain_.refresh(true);
    return {};
}

std::expected<void, MLError> UserDefaults::removePersistentDomain() {
    std::lock_guard lock(mutex_);
    // A file that is already gone counts as removed.
    if (::unlink(domain_.path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(posixError(errno, domain_.path.string()));
    }
    domain_.refresh(true);
    return {};
}

plist::Dict UserDefaults::dictionaryRepresentation() const {
    plist::Dict out;
    {
        std::lock_guard lock(mutex_);
        domain_.refresh();
        for (auto& s : suites_) s.refresh();
        auto addMissing = [&](const plist::Dict& d) {
            // The first value found for a key stays, so the order of the calls below sets
            // precedence: 1 in the own domain wins over a registered 0.
            for (const auto& e : d)
                if (!out.contains(e.key)) out.set(e.key, e.value);
        };
        addMissing(domain_.values);
        for (const auto& s : suites_) addMissing(s.values);
        addMissing(registration_);
    }
    std::lock_guard lock(gArgumentsMutex);
    // Arguments rank first but are added last, so they overwrite instead of filling gaps.
    for (const auto& e : argumentDomain()) out.set(e.key, e.value);
    return out;
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    domain_.refresh(true);
    for (auto& s : suites_) s.refresh(true);
    // Suites are reloaded too, but an unreadable suite does not change the result.
    return domain_.readable;
}

}  // namespace platform
