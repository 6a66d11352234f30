/*
 * Runs diskutil several times, parses the property lists it prints and gathers them into one
 * catalog. buildDiskutilCatalog() drives the work: single answers are awaited one by one through
 * runBlocking(), while catalogAllDisks() starts an info call per disk and waits for the whole
 * group. A required answer that is missing or has the wrong shape ends the build with an error
 * naming it, but a disk without information only goes missing from infoByDisk. The identifier
 * lists are sorted last, by numeric keys taken from the disk layer or from the digits in the name.
 */
#include "MLDiag/DiskutilCatalog.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "foundation/MLSystemVersion.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/Dispatch.h"
#include "platform/SystemPaths.h"
#include "platform/disks/Disks.h"

namespace plist = platform::plist;
namespace dispatch = platform::dispatch;

std::optional<plist::Value> DiskutilCatalog::diskInfo(const std::string& bsdName) const {
    auto it = infoByDisk.find(bsdName);
    // The kind is checked here because catalogAllDisks() stores whatever value was parsed,
    // dictionary or not.
    if (it == infoByDisk.end() || !it->second.isDict()) return std::nullopt;
    return it->second;
}

namespace {
// Piece i counts 1000 / 10^i, and the sum is cut to a whole number. {2, 3} gives 2000 + 300 =
// 2300, {1, 2, 1} gives 1000 + 200 + 10 = 1210, and no pieces give 0.
int64_t weigh(const std::vector<double>& pieces) {
    double sum = 0;
    for (size_t i = 0; i < pieces.size(); ++i) sum += pieces[i] * 1000.0 / std::pow(10.0, static_cast<double>(i));
    return static_cast<int64_t>(sum);
}
}  // namespace

int64_t diskIdentifierTextSortKey(const std::string& identifier) {
    std::vector<double> pieces;
    std::string cur;
    // The added letter ends a run of digits that reaches the end of the text; without it the 3 of
    // "disk2s3" would never be stored. That name gives {2, 3}, and a name without digits gives the
    // key 0.
    for (char c : identifier + "x") {
        if (c >= '0' && c <= '9')
            cur += c;
        else if (!cur.empty()) {
            pieces.push_back(std::stod(cur));
            cur.clear();
        }
    }
    return weigh(pieces);
}

int64_t diskIdentifierSortKey(const std::optional<std::string>& identifier) {
    if (!identifier) return 0;
    static const std::regex macForm("^disk[0-9]+(s[0-9]+)*$");
    // Names of the form disk2s3 already carry their order and need no lookup. Other names are
    // looked up in the disk layer, and those it does not know fall through to the key made from
    // their text.
    if (!std::regex_match(*identifier, macForm)) {
        if (auto d = platform::disks::byBSDName(*identifier)) {
            std::vector<double> pieces{static_cast<double>(d->unit)};
            // A whole disk has no partition piece and so sorts ahead of its partitions: unit 3
            // alone weighs 3000, and its partition 1 weighs 3100.
            if (d->partition) pieces.push_back(*d->partition);
            return weigh(pieces);
        }
    }
    return diskIdentifierTextSortKey(*identifier);
}

void sortDiskIdentifiers(std::vector<std::string>& identifiers) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    keyed.reserve(identifiers.size());
    // Each key is computed once, before sorting, because it can need a regular expression and a
    // disk lookup that would otherwise be repeated for each comparison. Equal keys keep their
    // incoming order.
    for (auto& i : identifiers) keyed.emplace_back(diskIdentifierSortKey(i), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) identifiers[i] = std::move(keyed[i].second);
}

DiskutilOptions DiskutilOptions::forThisSystem() {
    DiskutilOptions o;
    o.launchPath = platform::toolPath("/usr/sbin/diskutil").string();
    // Decides how buildDiskutilCatalog() treats missing volume groups: accepted when this is
    // false, an error when it is true.
    o.hasVolumeGroups = MLSystemVersion::currentSystemVersion().isCatalinaOrLater();
    return o;
}

void runDiskutilPlist(const DiskutilOptions& options, const std::vector<std::string>& arguments,
                      std::function<void(std::optional<plist::Value>)> completion) {
    std::string path =
        options.launchPath.empty() ? platform::toolPath("/usr/sbin/diskutil").string() : options.launchPath;
    ProcessRunner::shellWithLaunchPath(path, arguments,
                                       [completion](const platform::TaskResult&, ProcessRunner::Lines lines) {
                                           // No output and unparsable output both reach the
                                           // completion as none. Each path calls it exactly once,
                                           // which the waiting callers rely on, since they signal
                                           // or leave their group inside it.
                                           if (!lines || lines->empty()) return completion(std::nullopt);
                                           std::string joined;
                                           for (const auto& l : *lines) joined += l;
                                           auto v = plist::parse(std::string_view(joined));
                                           if (!v) return completion(std::nullopt);
                                           completion(std::move(*v));
                                       });
}

namespace {
std::string argumentList(const std::vector<std::string>& args) {
    std::string s = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + args[i] + "\"";
    }
    return s + "]";
}

std::optional<plist::Value> runBlocking(ReportOutput& out, const DiskutilOptions& o,
                                        const std::vector<std::string>& args) {
    // The completion writes to local variables by reference, so this function must not return
    // before it has run. The signal comes last in the completion, after slot is set, and the wait
    // below holds the caller until then.
    dispatch::Semaphore done(0);
    std::optional<plist::Value> slot;
    runDiskutilPlist(o, args, [&](std::optional<plist::Value> v) {
        if (v)
            slot = std::move(v);
        else
            out.print({"No plist returned for invocation with arguments: " + argumentList(args)});
        done.signal();
    });
    done.wait();
    return slot;
}

bool isArrayOfDicts(const plist::Value& v) {
    if (!v.isArray()) return false;
    for (const auto& e : v.asArray())
        if (!e.isDict()) return false;
    return true;
}

// One element that is not a string rejects the whole list. An empty array gives an empty list,
// which callers can tell apart from none.
std::optional<std::vector<std::string>> stringArray(const plist::Value& v) {
    if (!v.isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v.asArray()) {
        if (!e.isString()) return std::nullopt;
        out.push_back(e.asString());
    }
    return out;
}
}  // namespace

std::optional<std::map<std::string, std::string>> collectFileSystemPersonalities(ReportOutput& out,
                                                                                 const DiskutilOptions& o) {
    out.print({"**** Collecting file system personalities ****"});
    auto answer = runBlocking(out, o, {"listFileSystems", "-plist"});
    // An empty array passes this test and leads to an empty map, so only a missing or misshapen
    // answer fails the build.
    if (!answer || !isArrayOfDicts(*answer)) {
        out.print({"**** No file systesm found ****"});
        return std::nullopt;
    }
    std::map<std::string, std::string> result;
    for (const auto& e : answer->asArray()) {
        const auto& name = e["UserVisibleName"];
        if (!name.isString()) continue;
        const auto& personality = e["Personality"];
        // The last entry for a name decides: a later one replaces the earlier personality, and a
        // later one without a personality removes it.
        if (personality.isString())
            result[name.asString()] = personality.asString();
        else
            result.erase(name.asString());
    }
    for (const auto& [name, p] : result) out.print({"... " + name});
    return result;
}

std::optional<plist::Value> collectDiskLayout(ReportOutput& out, const DiskutilOptions& o) {
    out.print({"**** Collecting disk layout from diskutil ****"});
    auto answer = runBlocking(out, o, {"list", "-plist"});
    if (!answer || !answer->isDict()) return std::nullopt;
    return answer;
}

std::optional<std::map<std::string, plist::Value>> catalogAllDisks(ReportOutput& out, const DiskutilOptions& o) {
    // The info calls can finish on different threads, so the serial queue lets one at a time write
    // to the result map.
    auto queue = dispatch::Queue::serial("com.fennik.diskutil");
    std::map<std::string, plist::Value> result;
    dispatch::Group group;
    out.print({"**** Cataloging disks from diskutil ****"});
    auto layout = runBlocking(out, o, {"list", "-plist"});
    std::optional<std::vector<std::string>> all;
    if (layout && layout->isDict()) all = stringArray((*layout)["AllDisks"]);
    if (!all) {
        out.print({"Unable to collect all disks using diskutil"});
        return std::nullopt;
    }
    for (const auto& id : *all) {
        // Entered before the call starts, so the group cannot look finished while a disk is still
        // to come. Both outcomes of the completion reach the matching leave.
        group.enter();
        runDiskutilPlist(o, {"info", "-plist", id}, [&out, &result, queue, group, id](std::optional<plist::Value> v) {
            out.write(".");
            if (v) {
                // sync returns only after the value is stored, so the map is up to date before
                // this call leaves the group.
                queue.sync([&] { result[id] = std::move(*v); });
                out.flush();
            } else {
                out.print({"Error retrieving info for disk: " + id});
            }
            group.leave();
        });
    }
    // The completions refer to out and result, so the wait must come before the count is read and
    // before the function returns. The count covers only disks that gave an answer.
    group.wait();
    out.print({""});
    out.print({"**** complete: " + std::to_string(result.size()) + " disks cataloged ****"});
    return result;
}

std::optional<plist::Value> collectVolumeGroups(ReportOutput& out, const DiskutilOptions& o) {
    // None stands both for an unsupported system and for a failed call; buildDiskutilCatalog()
    // tells them apart by the same flag.
    if (!o.hasVolumeGroups) return std::nullopt;
    auto answer = runBlocking(out, o, {"apfs", "listVolumeGroups", "-plist"});
    if (!answer || !answer->isDict()) return std::nullopt;
    return answer;
}

std::expected<DiskutilCatalog, SerializationError> buildDiskutilCatalog(ReportOutput& out, const DiskutilOptions& o) {
    DiskutilCatalog c;
    auto personalities = collectFileSystemPersonalities(out, o);
    if (!personalities) return std::unexpected(SerializationError::missing("diskutil listFileSystesm -plist failed"));
    c.personalities = std::move(*personalities);
    auto layout = collectDiskLayout(out, o);
    if (!layout) return std::unexpected(SerializationError::missing("diskutil list -plist"));
    c.layout = std::move(*layout);
    auto info = catalogAllDisks(out, o);
    if (!info) return std::unexpected(SerializationError::missing("diskutil info -plist <disk id> for all <disk id>"));
    c.infoByDisk = std::move(*info);
    // This refers into c.layout, so the layout has to be stored in the catalog first; the array is
    // then copied out.
    const auto& parts = c.layout["AllDisksAndPartitions"];
    if (!isArrayOfDicts(parts)) return std::unexpected(SerializationError::missing("AllDisksAndPartitions"));
    c.allDisksAndPartitions = parts.asArray();
    auto all = stringArray(c.layout["AllDisks"]);
    if (!all) return std::unexpected(SerializationError::missing("AllDisk"));
    auto whole = stringArray(c.layout["WholeDisks"]);
    if (!whole) return std::unexpected(SerializationError::missing("WholeDisks"));
    auto volumes = stringArray(c.layout["VolumesFromDisks"]);
    if (!volumes) return std::unexpected(SerializationError::missing("VolumesFromDisks"));
    c.volumeGroups = collectVolumeGroups(out, o);
    // Without volume-group support none is the expected result and the build goes on.
    if (!c.volumeGroups && o.hasVolumeGroups)
        return std::unexpected(SerializationError::missing("diskutil apfs listVolumeGroups -plist"));
    c.allDisks = std::move(*all);
    c.wholeDisks = std::move(*whole);
    c.volumesFromDisks = std::move(*volumes);
    sortDiskIdentifiers(c.allDisks);
    sortDiskIdentifiers(c.wholeDisks);
    sortDiskIdentifiers(c.volumesFromDisks);
    return c;
}
