/*
 * Prints a diagnostics report that sets side by side what the settings documents, the volume
 * registry, the local disks and diskutil say about the same volumes. run() calls the sections in a
 * fixed order, and they print straight to out_. Two results are shared between sections:
 * consistencySection() fills resolved_, which locatingSection() reads, and buildCatalog() fills
 * catalog_, which diskutilSection() and perDiskSection() read. A filling call must therefore come
 * before its readers, which otherwise find nothing there or a result left from an earlier call.
 */
#include "MLDiag/DiagnosticsReport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/FileURL.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/VolumeRole.h"

namespace plist = platform::plist;
using VolumePtr = MLDiskVolume::Ptr;

// The punctuation stays when keys are missing, so an empty dictionary gives " (-)".
std::string versionText(const plist::Value& info) {
    return info.getString("CFBundleShortVersionString") + " (" + info.getString("CurrentProjectVersion") + "-" +
           info.getString("SourceVersion") + ")";
}

// The blank after NO makes both answers three characters wide, which keeps the columns of the disk
// list aligned.
std::string yesNo(bool flag) { return flag ? "YES" : "NO "; }

// Width counts bytes of the string. padded("disk1", 9) gives "disk1" and four blanks; a longer
// text loses its tail.
std::string padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, std::min(text.size(), width));
    s.resize(width, ' ');
    return s;
}

namespace {
// Puts the separator between parts only, so one part comes back unchanged and an empty list gives
// empty text. Callers that indent with the separator must print the first indentation themselves.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += sep;
        s += parts[i];
    }
    return s;
}

// An absent UUID becomes empty text, so a report line keeps its label with nothing after it.
std::string uuidText(const std::optional<UUID>& u) { return u ? u->uuidString() : std::string(); }

// A file's creation (birth) or content-modification date; none when the file
// system keeps no such date; an error when the file cannot be asked.
std::expected<std::optional<plist::Date>, int> fileDate(const std::string& path, bool creation) {
    struct statx sx {};
    // statx is used because plain stat has no birth time on Linux. With zero flags a symbolic link
    // is followed, so the dates are those of its target.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::unexpected(errno);
    const struct statx_timestamp* t = nullptr;
    if (creation) {
        // The call can succeed without a birth time, and the kernel then leaves this bit out of
        // the mask. The bit has to be tested before the field is used.
        if (sx.stx_mask & STATX_BTIME) t = &sx.stx_btime;
    } else if (sx.stx_mask & STATX_MTIME) {
        t = &sx.stx_mtime;
    }
    // A date that is not kept counts as success with an empty optional, which lets the caller stay
    // silent here and report only real errors.
    if (!t) return std::optional<plist::Date>();
    // Whole seconds, as the date form prints them.
    return std::optional<plist::Date>(plist::Date::fromUnix(static_cast<double>(t->tv_sec)));
}

// Strings are returned as they are, without passing through the OpenStep form; other kinds of
// value are written in that form.
std::string valueText(const plist::Value& v) {
    if (v.isNone()) return {};
    return v.isString() ? v.asString() : plist::toOpenStep(v);
}

// One element of another kind rejects the whole array, so callers can look up keys in each element
// without checking it again. An empty array passes.
bool isArrayOfDicts(const plist::Value& v) {
    if (!v.isArray()) return false;
    for (const auto& e : v.asArray())
        if (!e.isDict()) return false;
    return true;
}
}  // namespace

// The output and the settings are kept as references and must outlive the report. The registry is
// given as a function that is called on each use, so constructing a report does not fetch it.
DiagnosticsReport::DiagnosticsReport(ReportOutput& out, SettingsManager& settings, DiskutilOptions diskutil,
                                     RegistryProvider registry)
    : out_(out), settings_(settings), diskutil_(std::move(diskutil)), registry_(std::move(registry)) {}

int DiagnosticsReport::run(const plist::Value& infoDictionary, std::FILE* err) {
    versionSection(infoDictionary);
    localDisksSection();
    registrySection();
    registryDuplicatesSection();
    settingsDocumentsSection();
    referenceSetSection();
    consistencySection();
    orphanedReferencesSection();
    locatingSection();
    resolvableGUIDsSection();
    sameGUIDSection();
    volumeUUIDSection();
    duplicateUUIDSection();
    // The catalog is built this late so that the sections that do not need it are printed even
    // when diskutil fails. The report is flushed before the error line is written, which keeps the
    // two in order when both streams go to the same terminal.
    if (auto e = buildCatalog()) {
        out_.flush();
        std::fprintf(err, "MLDiag: the diskutil catalog could not be built: %s\n", e->text.c_str());
        std::fflush(err);
        return 1;
    }
    diskutilSection();
    perDiskSection();
    out_.flush();
    return 0;
}

void DiagnosticsReport::versionSection(const plist::Value& info) {
    std::string os;
    // The system text comes from the volume mounted at the root. If that volume or its text is
    // unavailable, the line ends after "macOS ".
    if (auto root = MLDiskVolume::initWithVolumePath(FileURL::directory("/")))
        os = root->volumeOperatingSystemExtendedString().value_or("");
    out_.print({"Tallow Brook Diagnostics version: " + versionText(info) + ", macOS " + os + "\n"});
}

void DiagnosticsReport::localDisksSection() {
    out_.print({"Cataloging local disks and volumes\n"});
    for (const auto& d : MLDiskVolume::localDisks())
        out_.print({"Mounted: " + yesNo(d->isMounted()) + " Mountable: " + yesNo(d->volumeMountable()) +
                    " Ready: " + yesNo(d->isReady()) + ", " + d->description() + " (" +
                    d->volumeUUIDString().value_or("No Volume UUID") + ")"});
}

void DiagnosticsReport::registrySection() {
    out_.print({"\nKnown Volume Registry\n"});
    out_.print({registry().guidMapDump()});
}

void DiagnosticsReport::registryDuplicatesSection() {
    out_.print({"Checking for duplicates in known Volume Registry\n"});
    std::string dump = registry().duplicatesDump();
    // An empty dump is how the registry's answer says that there are no duplicates, so it is
    // replaced by an explicit OK line.
    out_.print({dump.empty() ? std::string("  OK - no duplicates found\n") : dump});
}

void DiagnosticsReport::settingsDocumentsSection() {
    out_.print({"Collecting volume references from Settings documents:"});
    for (const auto& doc : settings_.settingsReferences(out_)) {
        // Failure to read the file prints a line of its own and gives empty text, while a date the
        // file system does not keep gives empty text silently.
        auto dateText = [&](bool creation) {
            auto d = fileDate(doc.path.fileSystemPath(), creation);
            if (!d) {
                out_.print({"Unable to read the resource values of " + doc.path.absoluteString()});
                return std::string();
            }
            return *d ? (*d)->description() : std::string();
        };
        // Separate statements fix the order: a failure line for the creation date comes first,
        // then one for the modification date, both ahead of the document's own line. Inside the
        // concatenation below, the order of the two calls would be unspecified.
        std::string created = dateText(true);
        std::string modified = dateText(false);
        out_.print({"\n  " + settings_.settingsRelativePath(doc.path) +
                    ", version: " + (doc.version ? std::to_string(*doc.version) : std::string()) +
                    ", created: " + created + ", modified: " + modified});
        // The label is printed even when the document names no source, so each document takes the
        // same number of lines; the target is handled alike.
        out_.print({"   (source) " + (doc.source ? doc.source->description() : std::string())});
        out_.print({"   (target) " + (doc.target ? doc.target->description() : std::string())});
    }
}

void DiagnosticsReport::referenceSetSection() {
    std::vector<std::string> texts;
    for (const auto& r : settings_.volumeReferences(out_).items()) texts.push_back(r.description());
    // The heading ends with the indentation of the first item, and the separator supplies it for
    // the later ones.
    out_.print({"\nVolume-reference set from all Settings documents:\n\n  " + join(texts, "\n  ")});
}

// Walks all settings documents on each call and keeps their order. A document that names r as both
// source and target is listed once, because the two tests share one condition.
std::vector<std::string> DiagnosticsReport::documentsReferring(const SettingsVolumeReference& r) {
    std::vector<std::string> docs;
    for (const auto& doc : settings_.settingsReferences(out_))
        if ((doc.source && *doc.source == r) || (doc.target && *doc.target == r))
            docs.push_back(settings_.settingsRelativePath(doc.path));
    return docs;
}

void DiagnosticsReport::consistencySection() {
    out_.print({"\nChecking Settings volume-reference consistency"});
    // Cleared first so that a second call replaces the earlier results instead of adding to them.
    resolved_.clear();
    for (const auto& r : settings_.volumeReferences(out_).items()) {
        // The volume may be null, depending on the resolution, so later uses of it test it first.
        // Reference, volume and resolution are stored together for the groups below and for
        // locatingSection().
        auto [volume, resolution] = resolveVolumeReference(registry(), r);
        resolved_.push_back(VolumeReferenceResolvable{r, volume, resolution});
    }
    // all_of is true for an empty range, so having no references at all also takes this branch and
    // prints the success line.
    bool allDirect = std::all_of(resolved_.begin(), resolved_.end(),
                                 [](const auto& v) { return v.resolution == Resolution::knownVolumeMatchesIdentity; });
    if (allDirect) {
        out_.print(
            {"  All volume references were discretely-resolvable from their reference (i.e. no heuristics "
             "applied"});
        return;
    }
    out_.print({"  The following settings volume-references were unresolvable or required a heuristic to resolve"});
    // Returns pointers into resolved_, which stay valid only while that vector is not changed.
    // Nothing in the loops below adds to it or clears it.
    auto members = [&](Resolution r) {
        std::vector<const VolumeReferenceResolvable*> m;
        for (const auto& v : resolved_)
            if (v.resolution == r) m.push_back(&v);
        return m;
    };
    // A reference has a single resolution and so appears in at most one of the three groups. A
    // group without members prints no heading.
    if (auto byName = members(Resolution::knownVolumeMatchesName); !byName.empty()) {
        out_.print(
            {"\n  WARN: The following Settings volume reference(s) were resolved by name - the GUID volume "
             "name did not match the settings name!\n"});
        for (const auto* m : byName) {
            const auto& r = m->reference;
            out_.print({"    Settings volume reference " + r.description() + " name mismatch!"});
            // The registry is asked again by GUID because m->volume is the one chosen by name.
            // With a settings name of "Backup" and a GUID that leads to a volume called "Archive",
            // this line shows both names and the next one shows the volume that was chosen.
            auto guidVolume = registry().volumeForGUID(r.guid);
            out_.print({"      Settings name: \u201C" + r.name + "\u201D, GUID Volume name: \u201C" +
                        (guidVolume ? guidVolume->name() : std::string("<volume not found>")) + "\u201D"});
            out_.print({"      Volume resolver resolved by " + caseName(m->resolution) + " to volume: \n        " +
                        (m->volume ? m->volume->description() : std::string())});
            out_.print({"          UUID: " + (m->volume ? uuidText(m->volume->volumeUUID()) : std::string()) +
                        ", Media UUID: " + (m->volume ? uuidText(m->volume->mediaUUID()) : std::string())});
            out_.print({"      Volume referenced by settings documents:\n         " +
                        join(documentsReferring(r), "\n         ")});
        }
    }
    // This group is kept apart from the last one because the cause differs: here the registry does
    // not know the GUID, while there the volume may merely be detached.
    if (auto unknown = members(Resolution::unknownVolumeGUID); !unknown.empty()) {
        out_.print(
            {"\n  WARN: The following GUID(s) do not exist in the Known Volume Registry - settings reference "
             "GUID not in registry\n"});
        for (const auto* m : unknown) {
            out_.print({"    Settings volume reference " + m->reference.description()});
            out_.print({"      Volume is referenced by settings documents:\n         " +
                        join(documentsReferring(m->reference), "\n         ")});
        }
    }
    if (auto lost = members(Resolution::unresolvable); !lost.empty()) {
        out_.print(
            {"\n  INFO: The following volume reference(s) could not be resolved - the volumes may not be "
             "attached\n"});
        for (const auto* m : lost) {
            out_.print({"    Settings volume reference " + m->reference.description() +
                        " not resolvable - may not be attached"});
            out_.print({"      Volume is referenced by settings documents:\n         " +
                        join(documentsReferring(m->reference), "\n         ")});
        }
    }
}

void DiagnosticsReport::orphanedReferencesSection() {
    // The text ends with the indentation of the first reference, which the joined list printed at
    // the end continues.
    out_.write(
        "\nPotentially orphaned volume references in registry (i.e. known but not currently referenced any "
        "Settings)\n\n  ");
    const auto& used = settings_.volumeReferences(out_);
    std::vector<std::string> texts;
    // The set is built once and held in a variable, so it stays alive while the loop walks its
    // items. The result is the registry's references minus those in use, in the registry set's
    // order.
    const VolumeReferenceSet registered = registryVolumeReferences(registry());
    for (const auto& r : registered.items())
        if (!used.contains(r)) texts.push_back(r.description());
    out_.print({join(texts, "\n  ")});
}

void DiagnosticsReport::locatingSection() {
    out_.print(
        {"\nLocating volume for discretely-resolvable settings-volume-references to available local volume "
         "instances\n"});
    for (const auto& m : resolved_) {
        // References that needed a heuristic or failed have already been listed by
        // consistencySection(), so only direct matches are followed here.
        if (m.resolution != Resolution::knownVolumeMatchesIdentity) continue;
        std::string guid = m.reference.guid.uuidString();
        out_.print({"  Checking GUID: " + guid});
        // Looks the volume up by GUID alone instead of reusing m.volume, so this checks the
        // registry's own path from GUID to volume. It can come back null even for a reference that
        // was resolved.
        auto v = registry().volumeForGUID(m.reference.guid);
        if (!v) {
            out_.print({"  ** MLDiskManager could not resolve " + guid});
            continue;
        }
        out_.print({"  => " + v->description()});
        // An unmounted volume is still a successful lookup; the longer description is added to
        // show its state.
        if (!v->isMounted()) {
            out_.print({"  ** Volume is not mounted, details follow..."});
            out_.print({v->debugDescription()});
        }
    }
}

void DiagnosticsReport::resolvableGUIDsSection() {
    out_.print({"\nResolvable GUIDs for local disks"});
    for (const auto& d : MLDiskVolume::localDisks()) {
        auto guid = registry().GUIDForVolume(*d, false);
        // Disks for which the registry gives no GUID are left out without a message.
        if (!guid) continue;
        out_.print({"  Volume UUID(" + d->volumeUUIDString().value_or("no volume UUID!") + ") => GUID(" +
                    guid->uuidString() + ")\n    " + d->description()});
    }
}

void DiagnosticsReport::sameGUIDSection() {
    // The map sorts by GUID text, so this list remembers the order in which the GUIDs were first
    // seen among the local disks.
    std::vector<std::string> order;
    std::map<std::string, std::vector<VolumePtr>> groups;
    for (const auto& d : MLDiskVolume::localDisks()) {
        auto guid = registry().GUIDForVolume(*d, false);
        if (!guid) continue;
        std::string g = guid->uuidString();
        // The test must come before the next line, because indexing the map creates the entry and
        // the GUID would then never be added to order.
        if (!groups.count(g)) order.push_back(g);
        groups[g].push_back(d);
    }
    // Only GUIDs shared by two or more disks remain. Disks with GUIDs A, B, A give the order A, B;
    // B has one member and is dropped, so one group is printed.
    std::erase_if(order, [&](const std::string& g) { return groups[g].size() < 2; });
    if (order.empty()) return;
    out_.print({"\nLocal volumes that map to the same GUID (i.e. f(VolumeUUID) = GUID)"});
    for (const auto& g : order) {
        // The reference volume is the one the registry returns for this GUID. If there is none,
        // the four texts stay empty and the members are still listed.
        auto ref = registry().volumeForGUIDString(g);
        std::string name, bsd, mount, role;
        if (ref) {
            name = ref->name();
            bsd = ref->bsdName().value_or("");
            mount = ref->mountPath().value_or("");
            role = description(ref->volumeRole());
        }
        out_.print({"  GUID: " + g + " => Reference volume: \u201C" + name + "\u201D (" + bsd + ") mounted on \u201C" +
                    mount + "\u201D with role " + role + ", "});
        auto members = groups[g];
        // Highest device identifier first; equal identifiers keep the order of the local disk
        // list.
        std::stable_sort(members.begin(), members.end(), [](const VolumePtr& a, const VolumePtr& b) {
            return a->volumeDeviceIdentifier() > b->volumeDeviceIdentifier();
        });
        for (const auto& d : members)
            out_.print({"    " + d->description() + ", UUID: " + d->volumeUUIDString().value_or("") +
                        ", role: " + description(d->volumeRole())});
    }
}

void DiagnosticsReport::volumeUUIDSection() {
    out_.print({"\nLocal disks sorted by volume UUID\n"});
    auto disks = MLDiskVolume::localDisks();
    // Volumes on foreign file systems are removed before sorting, so this list can be shorter than
    // the one in localDisksSection().
    std::erase_if(disks, [](const VolumePtr& d) { return d->isForeignFileSystem(); });
    // The order is descending, and a missing UUID compares as empty text, which places those disks
    // at the end.
    std::stable_sort(disks.begin(), disks.end(), [](const VolumePtr& a, const VolumePtr& b) {
        return a->volumeUUIDString().value_or("") > b->volumeUUIDString().value_or("");
    });
    // A UUID's text is 36 characters long, so padding "unavailable" to that width keeps the device
    // column aligned.
    for (const auto& d : disks)
        out_.print({"  " + padded(d->volumeUUIDString().value_or("unavailable"), 36) + " (" +
                    padded(d->bsdName().value_or(" "), 9) + "):  " + d->description()});
}

void DiagnosticsReport::duplicateUUIDSection() {
    out_.print({"\nDuplicate Volume UUIDs"});
    auto disks = MLDiskVolume::localDisks();
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& d : disks) {
        auto u = d->volumeUUID();
        if (!u) continue;
        std::string key = u->uuidString();
        if (!groups.count(key)) order.push_back(key);
        groups[key].push_back(d->bsdName().value_or(""));
    }
    std::vector<std::string> entries;
    // Builds one line in the form of a printed dictionary. If disk1s1 and disk2s1 share the UUID
    // U, it reads [Optional(U): [(Optional(U), "disk1s1"), (Optional(U), "disk2s1")]]; with no
    // duplicates it is [:].
    for (const auto& key : order) {
        if (groups[key].size() < 2) continue;
        std::string k = "Optional(" + key + ")";
        std::vector<std::string> pairs;
        for (const auto& bsd : groups[key]) pairs.push_back("(" + k + ", \"" + bsd + "\")");
        entries.push_back(k + ": [" + join(pairs, ", ") + "]");
    }
    out_.print({entries.empty() ? std::string("[:]") : "[" + join(entries, ", ") + "]"});

    // The second pass works on a newly fetched list and gathers whole volumes, so that the members
    // of a group are printed next to each other.
    auto fresh = MLDiskVolume::localDisks();
    std::vector<VolumePtr> collected;
    for (const auto& d : fresh) {
        auto u = d->volumeUUID();
        if (!u) continue;
        // Skips a UUID whose group was already gathered, since its members would otherwise be
        // printed once per member. For UUIDs A, B, A the first disk collects both A volumes, B is
        // alone and adds nothing, and the third disk is skipped here.
        if (std::any_of(collected.begin(), collected.end(), [&](const VolumePtr& c) { return c->volumeUUID() == u; }))
            continue;
        std::vector<VolumePtr> same;
        for (const auto& o : fresh)
            if (o->volumeUUID() == u) same.push_back(o);
        // The inner loop also finds d itself, so a size of one means that the UUID is unique.
        if (same.size() >= 2) collected.insert(collected.end(), same.begin(), same.end());
    }
    for (const auto& d : collected) out_.print({"  " + d->volumeUUIDString().value_or("") + " => " + d->description()});
    out_.print({"\n"});
}

std::optional<SerializationError> DiagnosticsReport::buildCatalog() {
    auto c = buildDiskutilCatalog(out_, diskutil_);
    // On failure catalog_ keeps whatever it held before; it is replaced only by a complete new
    // catalog.
    if (!c) return c.error();
    catalog_ = std::move(*c);
    return std::nullopt;
}

void DiagnosticsReport::diskutilSection() {
    out_.print({"\ndiskutil all disks:"});
    plist::Array ids;
    // Without a catalog the list stays empty and is printed as such, and the section ends right
    // after it.
    if (catalog_)
        for (const auto& id : catalog_->allDisks) ids.emplace_back(id);
    out_.print({plist::toOpenStep(plist::Value(std::move(ids)))});
    if (!catalog_ || !catalog_->volumeGroups) return;
    const plist::Value& containers = (*catalog_->volumeGroups)["Containers"];
    // A wrong shape at this level ends the section, while a container whose groups are malformed
    // is skipped and the next one is still printed.
    if (!isArrayOfDicts(containers)) return;
    out_.print({"\ndiskutil Volume Groups:"});
    for (const auto& c : containers.asArray()) {
        out_.print(
            {"   Container : (" + valueText(c["ContainerReference"]) + ") " + valueText(c["APFSContainerUUID"])});
        const plist::Value& groups = c["VolumeGroups"];
        if (!isArrayOfDicts(groups)) continue;
        for (const auto& g : groups.asArray()) {
            out_.print({"     Group   : " + valueText(g["APFSVolumeGroupUUID"])});
            const plist::Value& volumes = g["Volumes"];
            if (!volumes.isArray()) continue;
            for (const auto& v : volumes.asArray()) {
                const auto &id = v["DeviceIdentifier"], &diskUUID = v["DiskUUID"], &role = v["Role"];
                // The line needs all three values as text, so a volume lacking one of them is left
                // out.
                if (!id.isString() || !diskUUID.isString() || !role.isString()) continue;
                // Finds the same device through the disk layer to print its UUID beside
                // diskutil's, which makes a disagreement visible. A device that the layer cannot
                // find is skipped.
                auto volume = MLDiskVolume::initWithBsdName(id.asString());
                if (!volume) continue;
                // The role column is six wide: "Data" gets two blanks and "Preboot" is cut to
                // "Preboo".
                out_.print({"       " + padded(role.asString(), 6) + ": " + diskUUID.asString() +
                            ", MLDisk.volumeUUID: " + uuidText(volume->volumeUUID()) + ", name: " + volume->name()});
            }
        }
    }
}

void DiagnosticsReport::perDiskSection() {
    for (const auto& d : MLDiskVolume::localDisks()) {
        out_.print({"\n>>>>>>>>>>>>>>>>>>>>\n"});
        out_.print({d->description() + "\n"});
        out_.print({d->info()});
        std::optional<plist::Value> info;
        // The information stays empty when there is no catalog, the disk has no BSD name, or
        // diskutil gave no dictionary for it. All three cases print "<null>", and the other parts
        // of the disk's block are unaffected.
        if (catalog_ && d->bsdName()) info = catalog_->diskInfo(*d->bsdName());
        out_.print({"\ndiskutil info\n", info ? plist::toOpenStep(*info) : std::string("<null>")});
        out_.print({"\nMLDisk debug description\n", d->debugDescription()});
        out_.print({"\n<<<"});
    }
}
