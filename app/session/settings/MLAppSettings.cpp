/*
 * Holds the application's settings: preferences kept in the user defaults, paths derived from the
 * bundle and the user's folders, facts about the machine, and the choice of a copy plan. Building
 * the shared instance registers the defaults, brings older preferences forward, reads the system
 * version and then scans the bundle's transcripts, in that order. Preference getters go to the
 * user defaults on each call, whereas the run flags, the transcript map and the system version are
 * members of the object. One mutex guards the creation of the instance and another the system
 * version; the other members have no lock of their own. Run mode and transcript type work in
 * sequence: the disks give a mode, and the mode with the source gives the type.
 */
#include "app/session/settings/MLAppSettings.h"

#include "foundation/DiskVolumeCompatible.h"
#include "foundation/Log.h"
#include "foundation/MLDisk.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLException.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

const Log& log() {
    static const Log l = LogFactory::setting("MLAppSettings");
    return l;
}

// Guards the creation and the reset of gShared, not the fields of the object it points to.
std::mutex gSharedMutex;
std::unique_ptr<MLAppSettings> gShared;

std::string bundleName() {
    // The name is also a folder name in pathToBundleApplicationSupport and the prefix for the
    // crash log search, so a changed CFBundleName moves both.
    std::string n = platform::Bundle::main().infoDictionary().getString("CFBundleName");
    return n.empty() ? "Mirrorlark" : n;
}

std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// --- Class initialisation ---

Dict MLAppSettings::registeredDefaults() {
    // Used where the user has stored nothing. A getter whose key is missing from this list depends
    // on what the user defaults return for an unknown key.
    return Dict{
        {"MLshouldAutoViewUsersGuide", true},      {"MLshouldAutomaticallyCheckForNewVersions", true},
        {"MLisSeedProgramParticipant", false},     {"MLshouldConfirmTargetOverwrite", true},
        {"MLshouldAlertUnsupportedInstall", true}, {"MLshouldRestoreDefaultVolumes", true},
        {"MLshouldIgnoreAVErrors", true},          {"MLCopyErrorsToIgnore", Array{1, 13}},
        {"MLSnapshotReservePercentage", 0.2},      {"MLemailAddress", ""},
    };
}

// Carries the older domain over only if its file exists and the current domain has no file yet.
// The defaults are registered on each path, also when nothing is migrated or the older file cannot
// be read.
void MLAppSettings::registerDefaultsAndMigrateLegacyDomain(platform::UserDefaults& defaults) {
    Dict registered = registeredDefaults();
    fs::path legacy = platform::UserDefaults::fileForDomain(kLegacyDomain);
    std::error_code ec;
    if (!fs::exists(legacy, ec)) {
        defaults.registerDefaults(registered);
        return;
    }
    // Looked up before anything is written here, because writing the merged domain would make the
    // current file exist and hide a first launch.
    bool currentExists = fs::exists(defaults.filePath(), ec);
    defaults.registerDefaults(registered);
    if (currentExists) return;
    // First launch with the current domain: take over every older value in one write.
    auto old = platform::plist::readFile(legacy);
    // An unreadable older file is logged and left alone; the application goes on with the
    // registered defaults.
    if (!old || !old->isDict()) {
        log().error("Unable to read the older preferences " + legacy.string());
        return;
    }
    Dict merged = defaults.persistentDomain();
    // An older value replaces a current one under the same key: {A: 1} merged with {A: 2, B: 3}
    // gives {A: 2, B: 3}.
    for (const auto& e : old->asDict()) merged.set(e.key, e.value);
    if (auto r = defaults.setPersistentDomain(merged); !r)
        log().error("Unable to write the preferences: " + r.error().describe());
}

// Works from a snapshot of the stored domain, so the removals below do not disturb the lookups. A
// key that is absent is skipped, which makes a repeated run harmless once everything has been
// converted.
void MLAppSettings::migrateOlderKeyNames(platform::UserDefaults& defaults) {
    Dict stored = defaults.persistentDomain();
    // Each new key is written before its old key is removed, so that a failed
    // write never loses the value.
    const std::pair<const char*, const char*> renamed[] = {
        {"Automatically Check For New Versions", "MLshouldAutomaticallyCheckForNewVersions"},
        {"Confirm Overwrite", "MLshouldConfirmTargetOverwrite"},
        {"Issue Unsupported Install Alert", "MLshouldAlertUnsupportedInstall"},
        {"Autoview Users Guide", "MLshouldAutoViewUsersGuide"},
    };
    for (const auto& [oldKey, newKey] : renamed) {
        const Value* v = stored.find(oldKey);
        if (!v) continue;
        // A number is converted directly; a value of another type, such as a string, is left to
        // the conversion in boolForKey.
        bool b = v->isNumber() ? v->asBool() : defaults.boolForKey(oldKey);
        if (auto r = defaults.setBool(b, newKey); !r) {
            log().error("Unable to convert " + std::string(oldKey) + ": " + r.error().describe());
            // Skips the removal, so the old key is still there and the next launch tries again.
            continue;
        }
        (void)defaults.removeObjectForKey(oldKey);
    }
    const char* dropped[] = {"Copy Mode",
                             "Repair Source Permissions",
                             "Create ASR Image",
                             "ASR Image File Name",
                             "Imagefile Format",
                             "Install Package",
                             "Seed Package Name",
                             "Invoke Site Customization Script",
                             "Site Customization Script",
                             "Reboot from Target",
                             "Source Volume",
                             "Target Volume",
                             "Erase Target",
                             "Download URL",
                             "Info URL",
                             "Latest Public Version",
                             "Version Check Failure Count"};
    // Removed only in its string form; a value of another type under this key is kept.
    if (const Value* v = stored.find("Cloning Directive Set"); v && v->isString())
        (void)defaults.removeObjectForKey("Cloning Directive Set");
    for (const char* k : dropped)
        if (stored.contains(k)) (void)defaults.removeObjectForKey(k);
}

// --- The shared instance ---

MLAppSettings::MLAppSettings() : defaults_(&platform::UserDefaults::standard()) {
    // The domain comes first, so that older key names copied from the older domain are converted
    // by the next call in the same launch.
    registerDefaultsAndMigrateLegacyDomain(*defaults_);
    migrateOlderKeyNames(*defaults_);
    systemVersion_ = MLSystemVersion::currentSystemVersion();
    // Throws on a transcript that cannot be parsed, and the exception leaves the constructor.
    getTranscriptList();
}

MLAppSettings& MLAppSettings::sharedSettings() {
    std::lock_guard lk(gSharedMutex);
    // The constructor is private, so make_unique cannot reach it. If construction throws, gShared
    // stays empty and the next call tries again.
    if (!gShared) gShared.reset(new MLAppSettings());
    return *gShared;
}

void MLAppSettings::resetSharedForTesting() {
    // Destroys the object, so a reference obtained earlier from sharedSettings must not be used
    // afterwards.
    std::lock_guard lk(gSharedMutex);
    gShared.reset();
}

// --- User defaults ---

bool MLAppSettings::shouldAutoviewUsersGuide() const { return defaults_->boolForKey("MLshouldAutoViewUsersGuide"); }
void MLAppSettings::setShouldAutoviewUsersGuide(bool v) { (void)defaults_->setBool(v, "MLshouldAutoViewUsersGuide"); }
bool MLAppSettings::shouldAutomaticallyCheckForNewVersions() const {
    return defaults_->boolForKey("MLshouldAutomaticallyCheckForNewVersions");
}
void MLAppSettings::setShouldAutomaticallyCheckForNewVersions(bool v) {
    (void)defaults_->setBool(v, "MLshouldAutomaticallyCheckForNewVersions");
}
bool MLAppSettings::isSeedProgramParticipant() const { return defaults_->boolForKey("MLisSeedProgramParticipant"); }
bool MLAppSettings::shouldConfirmTargetOverwrite() const {
    return defaults_->boolForKey("MLshouldConfirmTargetOverwrite");
}
void MLAppSettings::setShouldConfirmTargetOverwrite(bool v) {
    (void)defaults_->setBool(v, "MLshouldConfirmTargetOverwrite");
}
bool MLAppSettings::shouldAlertUnsupportedInstall() const {
    return defaults_->boolForKey("MLshouldAlertUnsupportedInstall");
}
void MLAppSettings::setShouldAlertUnsupportedInstall(bool v) {
    (void)defaults_->setBool(v, "MLshouldAlertUnsupportedInstall");
}
bool MLAppSettings::shouldRestoreDefaultVolumes() const {
    return defaults_->boolForKey("MLshouldRestoreDefaultVolumes");
}
bool MLAppSettings::shouldIgnoreAVErrors() const { return defaults_->boolForKey("MLshouldIgnoreAVErrors"); }

std::optional<std::vector<int64_t>> MLAppSettings::copyErrorsToIgnore() const {
    // No value means that the feature is off, which differs from an empty list, where it is on but
    // names no errors.
    if (!shouldIgnoreAVErrors()) return std::nullopt;
    std::vector<int64_t> out;
    // Entries that are not numbers are passed over: a stored list of 1, "x", 13 gives 1 and 13.
    for (const auto& v : defaults_->arrayForKey("MLCopyErrorsToIgnore"))
        if (v.isNumber()) out.push_back(v.asInt());
    return out;
}

double MLAppSettings::snapshotReservePercentage() const {
    return defaults_->doubleForKey("MLSnapshotReservePercentage");
}

std::optional<std::string> MLAppSettings::emailAddress() const {
    std::string s = defaults_->stringForKey("MLemailAddress");
    // Empty text counts as not set, which matches the registered default and what setEmailAddress
    // stores for no value.
    if (!s.empty()) return s;
    return defaultEmailAddress();
}

void MLAppSettings::setEmailAddress(const std::optional<std::string>& v) {
    (void)defaults_->setString(v.value_or(""), "MLemailAddress");
}

bool MLAppSettings::shouldDisplayScheduledCopiesWindow() const {
    return defaults_->boolForKey("MLshouldDisplayScheduledCopiesWindow");
}
void MLAppSettings::setShouldDisplayScheduledCopiesWindow(bool v) {
    (void)defaults_->setBool(v, "MLshouldDisplayScheduledCopiesWindow");
}

void MLAppSettings::save() { defaults_->synchronize(); }

// --- Folders and paths ---

std::string MLAppSettings::pathToApplicationDirectory() {
    // Where application bundles are installed: the folder that holds ours.
    const auto& b = platform::Bundle::main();
    // A bundle at /opt/apps/Tool.app gives /opt/apps; the fixed folder serves when the program
    // does not run from a valid bundle.
    if (b.isValid()) return b.bundlePath().parent_path().string();
    return "/usr/lib/mirrorlark";
}

std::string MLAppSettings::pathToUserLibraryDirectory() { return platform::folders::dataHome().string(); }

std::string MLAppSettings::pathToUserDocumentsDirectory() {
    const char* d = std::getenv("XDG_DOCUMENTS_DIR");
    // A relative or empty value is ignored, because it would depend on the current working
    // directory.
    if (d && d[0] == '/') return d;
    return (platform::folders::home() / "Documents").string();
}

std::string MLAppSettings::pathToUserTemporaryDiretory() {
    auto t = platform::folders::temporary();
    // Falls back to the standard library's temporary folder, so callers get a path even when the
    // platform call yields none.
    return t ? t->string() : fs::temp_directory_path().string();
}

std::string MLAppSettings::pathToBundle() const { return platform::Bundle::main().bundlePath().string(); }
std::string MLAppSettings::applicationSupportPath() const { return platform::folders::applicationSupport().string(); }
std::string MLAppSettings::pathToBundleApplicationSupport() const {
    // Root of the scripts, saved settings and scheduled copies folders below. These functions only
    // put paths together; they neither create nor check anything on disk.
    return (fs::path(applicationSupportPath()) / bundleName()).string();
}
std::string MLAppSettings::pathToUserLaunchAgents() const { return platform::folders::launchAgents().string(); }
std::string MLAppSettings::pathToCopyScripts() const {
    return (fs::path(pathToBundleApplicationSupport()) / "Copy Scripts").string();
}
std::string MLAppSettings::pathToBundledCopyScripts() const {
    return (fs::path(pathToCopyScripts()) / "Standard Scripts").string();
}
std::string MLAppSettings::pathToBundleHelpers() const {
    return (fs::path(pathToBundle()) / "Contents/Helpers").string();
}
std::string MLAppSettings::pathToSavedSettings() const {
    return (fs::path(pathToBundleApplicationSupport()) / "Saved Settings").string();
}
std::string MLAppSettings::pathToScheduledCopies() const {
    return (fs::path(pathToBundleApplicationSupport()) / "Scheduled Copies").string();
}
std::string MLAppSettings::pathToDefaultSettings() const {
    // The leading dot hides the file in ordinary folder listings, so it does not show up among the
    // settings the user has saved.
    return (fs::path(pathToSavedSettings()) / ".Default Settings.mlsp").string();
}
std::string MLAppSettings::defaultCopyScript() const {
    return (fs::path(pathToBundledCopyScripts()) / "Backup - all files.dset").string();
}
std::string MLAppSettings::pathToAutomatedCopyHelper() const {
    // The program inside the bundle. linkPathForAutomatedCopyHelper has the same file name but
    // lies in the scheduled copies folder, so the two must not be mixed up.
    return (fs::path(pathToBundleHelpers()) / "mlautomatedcopycontroller").string();
}
std::string MLAppSettings::pathToBackupByTimeHelper() const {
    return (fs::path(pathToBundleHelpers()) / "mlbackupbytime").string();
}
std::string MLAppSettings::pathToBackupOnMountHelper() const {
    return (fs::path(pathToBundleHelpers()) / "mlbackuponmount").string();
}
std::string MLAppSettings::linkPathForMLUtil() const { return (fs::path(pathToScheduledCopies()) / "MLUtil").string(); }
std::string MLAppSettings::linkPathForAutomatedCopyHelper() const {
    return (fs::path(pathToScheduledCopies()) / "mlautomatedcopycontroller").string();
}
std::string MLAppSettings::pathToTemporaryFilesDirectory() const {
    return (fs::path(pathToUserTemporaryDiretory()) / kTemporaryFolderName).string();
}

std::optional<std::string> MLAppSettings::pathToScratchDirectory() const {
    fs::path base = pathToTemporaryFilesDirectory();
    // mkdir below creates just the last level, so the parent has to exist first; 0700 keeps both
    // levels private to the user.
    if (!platform::folders::ensureFolder(base, 0700)) return std::nullopt;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "scratch.";
        // sizeof counts the terminating zero of the literal, hence the minus one: the index runs
        // over the 62 letters and digits.
        for (int i = 0; i < 5; ++i) name += alphabet[rd() % (sizeof(alphabet) - 1)];
        fs::path p = base / name;
        // mkdir itself tests whether the name is free. Checking first and creating later would let
        // another process take the name in between.
        if (::mkdir(p.c_str(), 0700) == 0) return p.string();
        // Only a name already in use is worth another draw. Other errors, such as a full disk,
        // would come back for each new name.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Returns the newest ".crash" file whose name starts with the prefix, ignoring case, or none when
// there is no match or the folder cannot be read.
std::optional<std::string> MLAppSettings::pathToCrashReporterLog(const std::string& prefix) const {
    fs::path dir = platform::folders::diagnosticReports();
    std::error_code ec;
    std::optional<std::string> best;
    int64_t bestTime = 0;
    std::string want = lower(prefix);
    // An error in opening or advancing sets ec and ends the loop without throwing; a match found
    // before that is still returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the name.
        if (lower(name).rfind(want, 0) != 0 || it->path().extension() != ".crash") continue;
        // Creation date: the birth time where the file system keeps one, else the change time.
        struct statx sx {};
        // Counted in nanoseconds, so that two reports from the same second can still be told
        // apart. It stays 0 if statx fails.
        int64_t t = 0;
        if (::statx(AT_FDCWD, it->path().c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) == 0)
            t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec
                                            : sx.stx_ctime.tv_sec * 1000000000LL + sx.stx_ctime.tv_nsec;
        // The first match is taken whatever its time, so a report without a readable date is still
        // found when it is the only one.
        if (!best || t > bestTime) {
            best = it->path().string();
            bestTime = t;
        }
    }
    return best;
}

std::optional<std::string> MLAppSettings::pathToMirrorlarkCrashLog() const {
    return pathToCrashReporterLog(bundleName());
}
std::optional<std::string> MLAppSettings::pathToMLCopyCrashLog() const { return pathToCrashReporterLog("MLCopy"); }

// --- Versions and the machine ---

std::string MLAppSettings::shortVersionString() {
    const auto& b = platform::Bundle::main();
    // Reads like "Mirrorlark Version 2.1 (340)", with the bundle version in parentheses.
    return fmt::format("{} Version {} ({})", bundleName(), b.shortVersionString(), b.bundleVersion());
}

std::string MLAppSettings::fullVersionString() {
    const auto& b = platform::Bundle::main();
    // Adds the source version after the build, as in "(340-12)".
    return fmt::format("{} Version {} ({}-{})", bundleName(), b.shortVersionString(), b.bundleVersion(),
                       b.versionDictionary().getString("SourceVersion"));
}

std::string MLAppSettings::debugVersionString() {
    return fmt::format("{}, path: {}, load address: {:#x}", fullVersionString(),
                       platform::Bundle::main().bundlePath().string(), executableLoadAddress());
}

uintptr_t MLAppSettings::executableLoadAddress() {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            // The first object is the main program.
            *static_cast<uintptr_t*>(data) = info->dlpi_addr;
            // A nonzero result stops the iteration; going on would overwrite the address with that
            // of the next shared library.
            return 1;
        },
        &base);
    // For a position-independent program this is where it was loaded; it is 0 for one linked to
    // run at a fixed address.
    return base;
}

// Reduces the proxy variable to host and port: a value with a scheme, a user and password,
// proxyhost:8080 and a path comes out as proxyhost:8080.
std::optional<std::string> MLAppSettings::HTTPproxyHost() const {
    const char* v = std::getenv("http_proxy");
    // The lower-case name wins, and a variable set to empty text counts as unset.
    if (!v || !*v) v = std::getenv("HTTP_PROXY");
    if (!v || !*v) return std::nullopt;
    std::string s = v;
    // Has to precede the cut at the first slash, which would otherwise hit the slashes of the
    // scheme and leave no host.
    if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
    if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);  // never credentials
    if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
    // The proxy reaches the upgrade's shell command: a host and a port, nothing else.
    if (s.empty() ||
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.:[]") != std::string::npos)
        return std::nullopt;
    return s;
}

std::string MLAppSettings::architecture() const {
    struct utsname u {};
    // Callers get empty text when the system call fails, and otherwise the machine name such as
    // "x86_64".
    if (::uname(&u) != 0) return {};
    return u.machine;
}

std::optional<std::string> MLAppSettings::computerModel() const {
    auto text = platform::readFile("/sys/class/dmi/id/product_name");
    if (!text) return std::nullopt;
    // Keeps the first line without its line break. If there is no break, find returns npos and
    // substr takes the whole text.
    std::string s = text->substr(0, text->find('\n'));
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> MLAppSettings::defaultEmailAddress() const {
    // No address book with an own card on this system.
    return std::nullopt;
}

// Collects one address per active mail account. A missing or unreadable preferences file, or one
// without an account list, simply adds nothing.
std::vector<std::string> MLAppSettings::activeEmailAccounts() const {
    std::vector<std::string> out;
    auto mail = platform::plist::readFile(platform::folders::preferences() / "com.apple.mail.plist");
    if (mail && mail->isDict()) {
        const Value& accounts = (*mail)["MailAccounts"];
        if (accounts.isArray()) {
            for (const auto& a : accounts.asArray()) {
                if (!a.isDict()) continue;
                // An account is skipped only when the flag is present, numeric and false; without
                // the flag it counts as active.
                if (const Value* active = a.find("IsActive"); active && active->isNumber() && !active->asBool())
                    continue;
                std::string address;
                if (a.getString("AccountType") == "iToolsAccount") {
                    std::string user = a.getString("Username");
                    if (!user.empty()) address = user + "@mac.com";
                } else if (const Value& list = a["EmailAddresses"]; list.isArray() && list.size() > 0) {
                    address = list[0].asString();
                }
                // Duplicates are compared exactly, so two spellings that differ in case are both
                // listed.
                if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
            }
        }
    }
    if (auto me = defaultEmailAddress(); me && std::find(out.begin(), out.end(), *me) == out.end()) out.push_back(*me);
    // Compared in lower case so that "Zoe" does not sort ahead of "adam", as it would by byte
    // value.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return out;
}

// --- Run mode and copy plans ---

int MLAppSettings::runModeForVolumes(const MLDisk* source, const MLDisk* target) const {
    if (userWillUpgrade_) return 4;
    // Casting a null disk gives null, so missing disks need no test of their own here.
    auto compat = [](const MLDisk* d) { return dynamic_cast<const DiskVolumeCompatible*>(d); };
    const auto* s = compat(source);
    const auto* t = compat(target);
    if (source && s && s->isDiskImage() && target) return 3;
    if (source && target && t && t->isDiskImage() && !t->isWritable()) return 2;
    if (source && target) return 1;
    // Reached when the source or the target is missing and no upgrade is pending.
    return -1;
}

std::optional<std::string> MLAppSettings::transcriptTypeForRunMode(int runMode, long copyMode,
                                                                   const MLDisk* source) const {
    switch (runMode) {
        case 1: {
            // A null source, or a disk that is not an MLDiskVolume, leaves v null and so leads to
            // "Build".
            const auto* v = dynamic_cast<const MLDiskVolume*>(source);
            // "Replicate" needs all of these at once: copy mode 0, Big Sur or later, and a source
            // that has both an operating system and a volume group. With copy mode 1 the same
            // source gives "Build".
            if (copyMode == 0 && systemVersion().isBigSurOrLater() && v && v->volumeOperatingSystemString() &&
                v->volumeGroupUUID())
                return "Replicate";
            return "Build";
        }
        case 2:
            return "Image";
        case 3:
            return "Restore";
        case 4:
            return "Upgrade";
        default:
            // Covers -1 from runModeForVolumes, where a disk is missing and there is no plan to
            // name.
            return std::nullopt;
    }
}

std::map<std::string, std::string> MLAppSettings::transcripts() const { return transcripts_; }
void MLAppSettings::setTranscripts(std::map<std::string, std::string> t) { transcripts_ = std::move(t); }

// Maps each plan type to the path of a transcript that fits this system. The result is gathered in
// a local map and stored at the end, so an exception on the way leaves transcripts_ as it was.
void MLAppSettings::getTranscriptList() {
    std::string product = platform::systemVersionDictionary().getString("ProductVersion");
    std::map<std::string, std::string> found;
    const auto& bundle = platform::Bundle::main();
    if (bundle.isValid()) {
        for (const auto& p : bundle.pathsForResourcesOfType("plist", "Transcripts")) {
            auto v = platform::plist::readFile(p);
            if (!v || !v->isDict()) {
                platform::LogChannel::writeSystemLog(platform::LogLevel::Error,
                                                     "Error parsing transcript: " + p.string());
                throw MLException("InvalidTranscript", "Unable to parse transcript " + p.string());
            }
            // A transcript without this list, or with something other than an array here, is
            // accepted for every system version.
            if (const Value* os = v->find("CompatibleOS"); os && os->isArray()) {
                bool ok = false;
                for (const auto& e : os->asArray())
                    if (e.isString() && e.asString() == product) ok = true;
                // The version text must match an entry exactly: "12.6" in the list does not admit
                // "12.6.1".
                if (!ok) continue;
            }
            std::string type = v->getString("Type");
            // If two fitting transcripts share a type, the one read later replaces the earlier.
            // One without a type is ignored.
            if (!type.empty()) found[type] = p.string();
        }
    }
    for (const char* type : {"Build", "Replicate", "Image", "Restore", "Upgrade"}) {
        if (!found.contains(type)) {
            platform::LogChannel::writeSystemLog(
                platform::LogLevel::Error,
                fmt::format("Mirrorlark Error:  Did not find a {} transcript compatible with current OS", type));
            // Only the first missing type is logged: with "Image" and "Restore" both absent, the
            // log names "Image". A missing type is not fatal, and the map is stored regardless.
            break;
        }
    }
    transcripts_ = std::move(found);
}

bool MLAppSettings::logCommands() const {
    // The presence of the key is what counts, not its value.
    return launchedWithCommandKeyDown_ || !defaults_->objectForKey("LogCommands").isNone();
}

// --- Run-state flags ---

MLSystemVersion MLAppSettings::systemVersion() const {
    // Returns a copy made under the lock, so a caller never sees a version that setSystemVersion
    // has half replaced.
    std::lock_guard lk(versionMutex_);
    return systemVersion_;
}

void MLAppSettings::setSystemVersion(const MLSystemVersion& v) {
    std::lock_guard lk(versionMutex_);
    systemVersion_ = v;
}

void MLAppSettings::runDidEnd() {
    // Left set, this flag would make runModeForVolumes answer 4 for each later run, whatever disks
    // were chosen.
    userWillUpgrade_ = false;
    // shouldSuppressUserPrompts_ is not reset here, so whoever sets it has to clear it.
    isRunningUnAttended_ = false;
}
