// The symbol table of a settings document: every symbol a copy plan may name,
// with the three shell-escaped variants of each path and name.
#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLSnapshot.h"
#include "foundation/UUID.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"

#include <fmt/format.h>

#include <execinfo.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Builds the table that maps symbol names to values taken from the stored settings, the live
// volumes, the app and the running system, and puts those values into text. Callers go through
// symbolTable(), which builds on first use and keeps the result in symbolTable_ until it is reset.
// The build fills a local table in a fixed order: plain symbols, then the escaped variants derived
// from them, then a few last flags. A missing value is logged and its name left out, so
// replaceSymbols() has nothing to put in its place.
std::string lastComponent(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // "/Volumes/Data/" has lost its last slash by now and gives "Data". A lone "/" keeps its one
    // character above and gives an empty string here.
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string withoutExtension(const std::string& name) {
    // Cuts at the last dot alone, so "copy.tar.gz" gives "copy.tar". A leading dot does not count
    // as an extension: ".profile" comes back whole.
    auto dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

std::string yesNo(bool b) { return b ? "YES" : "NO"; }

std::optional<std::string> filePath(const std::optional<FileURL>& u) {
    if (!u) return std::nullopt;
    return u->fileSystemPath();
}

std::string stackTrace() {
    void* frames[32];
    int n = ::backtrace(frames, 32);
    // backtrace_symbols() returns one allocated block, so a single free() releases all the names.
    // It returns null when it cannot allocate, which is why the loop also tests names; the trace
    // is then empty.
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n && names; ++i) out += std::string(names[i]) + "\n";
    ::free(names);
    return out;
}

// A URL that a command can hold between single quotes: every byte that is not
// a URL character, and the single quote itself, percent-escaped.
std::string quotableURL(const std::string& url) {
    // The percent sign is in the list, so a URL that is already escaped keeps its "%20" and does
    // not turn into "%2520".
    static const std::string allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&()*+,;=%";
    std::string out;
    // The unsigned type matters for the hex output: a byte above 0x7F must format as two digits,
    // not as a negative number. A space becomes "%20", a single quote "%27", and "é" in UTF-8
    // "%C3%A9".
    for (unsigned char c : url) {
        if (allowed.find(char(c)) != std::string::npos && c != 0)
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Folds A to Z and nothing else, whatever the locale, so the bytes of UTF-8 characters compare
// unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

void MLSessionSettings::addSymbol(SymbolTable& table, const std::string& name,
                                  const std::optional<std::string>& value) {
    // The stack trace tells which caller passed the empty value, since the build goes on without
    // the symbol. An empty string is a value and is stored: the symbol then vanishes from the
    // text.
    if (!value) {
        static const Log l = LogFactory::setting("MLUserSettings");
        l.error("Error adding symbol " + name + " for nil object");
        l.error("Stacktrace: " + stackTrace());
        return;
    }
    // Assignment overwrites, so the later of two calls with the same name wins. The build relies
    // on this for MLTargetVolume.ImageCapacity.
    table[name] = *value;
}

// The reference points into symbolTable_ and holds until the table is next reset, by a rebuild or
// by the end of loadVolumes(). A rebuild also draws a new session GUID and makes a new folder, so
// text replaced before and after it names different folders.
const MLSessionSettings::SymbolTable& MLSessionSettings::symbolTable(bool rebuild) {
    if (rebuild) symbolTable_.reset();
    if (!symbolTable_) buildSymbolTable();
    return *symbolTable_;
}

void MLSessionSettings::buildSymbolTable() {
    using namespace MLPathUtilities;
    auto& app = MLAppSettings::sharedSettings();
    // Everything goes into a local table that is moved into the member at the very end, so a build
    // that throws leaves symbolTable_ unset and not half filled.
    SymbolTable t;
    auto add = [&](const std::string& n, const std::optional<std::string>& v) { addSymbol(t, n, v); };

    std::string guid = UUID::random().uuidString();
    add("MLSessionGUID", guid);
    // The session's own folder is made, private to the user, before any
    // command can name it.
    fs::path tempDir = fs::path(app.pathToTemporaryFilesDirectory()) / guid;
    // A failure is logged and the build continues with the same path.
    if (auto r = platform::folders::ensureFolder(tempDir, 0700); !r)
        log_.error("Unable to create the session folder: " + r.error().describe());
    add("MLSessionTempDir", tempDir.string());

    // The names come from the remembered strings, not from the live volumes, so they can be
    // present while the volume itself is unresolved. An unset name is skipped here without an
    // error in the log.
    if (sourceVolumeName_) {
        add("MLSourceVolume.Name", *sourceVolumeName_);
        add("(source)", *sourceVolumeName_);
    }
    if (targetVolumeName_) {
        add("MLTargetVolume.Name", *targetVolumeName_);
        add("(target)", *targetVolumeName_);
    }

    // A dynamic_cast of a null pointer gives null, so with no volume loaded all four pointers are
    // null and both image flags false. The tests below depend on that.
    const auto* sourceCompat = dynamic_cast<const DiskVolumeCompatible*>(sourceVolume_.get());
    const auto* sourceVolume = dynamic_cast<const MLDiskVolume*>(sourceVolume_.get());
    const auto* targetCompat = dynamic_cast<const DiskVolumeCompatible*>(targetVolume_.get());
    const auto* targetVolume = dynamic_cast<const MLDiskVolume*>(targetVolume_.get());
    bool sourceIsImage = sourceCompat && sourceCompat->isDiskImage();
    bool targetIsImage = targetCompat && targetCompat->isDiskImage();

    // One helper for both sides, so source and target offer the same set of names under their own
    // stem.
    auto volumeFacts = [&](const std::string& stem, const MLDiskVolume& v) {
        add(stem + ".Device", v.bsdName());
        add(stem + ".FileSystem", v.volumePersonality());
        add(stem + ".isForeignFileSystem", yesNo(v.isForeignFileSystem()));
        add(stem + ".isJournaled", yesNo(v.volumeIsJournaling()));
        add(stem + ".ACL", v.volumeSupportsExtendedSecurity() ? "Enabled" : "Disabled");
    };

    if (sourceVolume_) {
        // Having no mount path is passed on as a missing value: it is logged and the symbol left
        // out.
        add("MLSourceVolumeMount.Path", sourceCompat ? sourceCompat->mountPath() : std::nullopt);
        auto p = filePath(sourceVolume_->path());
        add("MLSourceVolumeAbsolute.Path", p);
        add("MLSourceVolume.Path", p);
    }
    if (sourceVolume_ && !sourceIsImage && sourceVolume) {
        // Without a chosen snapshot the id is an empty string, so the symbol is still replaced and
        // disappears from the text. The description has no such stand-by and is left out.
        add("MLCopyFromSnapshot.id", copyFromSnapshot_ ? copyFromSnapshot_->id() : std::string());
        if (copyFromSnapshot_) add("MLCopyFromSnapshot.Description", copyFromSnapshot_->description());
        volumeFacts("MLSourceVolume", *sourceVolume);
        auto cap = sourceVolume->volumeTotalCapacity();
        // A target symbol filled from the source's capacity, with a "b" after the number, as in
        // "500107862016b". When the target turns out to be an image, the target block below
        // replaces it with the bare number.
        add("MLTargetVolume.ImageCapacity", cap ? std::optional(fmt::format("{}b", *cap)) : std::nullopt);
        add("MLSourceVolume.UUID", sourceVolume->volumeUUIDString());
        if (sourceVolume->isBootableAPFSContainer()) {
            auto pre = sourceVolume->prebootVolume();
            auto rec = sourceVolume->recoveryVolume();
            // On the source side a missing Preboot or Recovery volume is logged as an error by
            // addSymbol(); on the target side below it is skipped quietly.
            add("MLSourceVolume.Preboot.Device", pre ? pre->bsdName() : std::nullopt);
            add("MLSourceVolume.Recovery.Device", rec ? rec->bsdName() : std::nullopt);
            if (targetVolume && !targetIsImage && targetVolume->isAPFSFileSystem()) {
                std::vector<std::string> uuids;
                // Siblings may be absent altogether and single entries may be null. Just those
                // with the generic role and a known UUID are collected.
                if (const auto& sib = targetVolume->siblings())
                    for (const auto& s : *sib)
                        if (s && s->volumeRole() == VolumeRole::generic)
                            if (auto u = s->volumeUUIDString()) uuids.push_back(*u);
                std::string joined;
                for (size_t i = 0; i < uuids.size(); ++i) joined += (i ? ":" : "") + uuids[i];
                // GLOBIGNORE is the bash variable that holds a colon-separated list of names for
                // globbing to pass over. Two siblings A and B give "GLOBIGNORE=A:B"; none gives
                // "GLOBIGNORE=" with nothing after it.
                add("MLTargetVolume.Parent.LivingChildren", "GLOBIGNORE=" + joined);
                if (auto tp = targetVolume->prebootVolume()) add("MLTargetVolume.Preboot.Device", tp->bsdName());
                if (auto tr = targetVolume->recoveryVolume()) add("MLTargetVolume.Recovery.Device", tr->bsdName());
            }
        }
    }
    if (targetVolume_) {
        add("MLTargetVolumeMount.Path", targetCompat ? targetCompat->mountPath() : std::nullopt);
        auto p = filePath(targetVolume_->path());
        add("MLTargetVolumeAbsolute.Path", p);
        add("MLTargetVolume.Path", p);
        if (targetIsImage) {
            // targetIsImage can be true only when targetCompat is set, so the pointer needs no
            // test of its own here.
            std::string format = localizedString(targetCompat->isWritable() ? "ReadWriteImage" : "ReadOnlyImage");
            add("MLTargetVolume.QualifiedName", stringWithFormat(format, {targetVolumeName_.value_or("")}));
            // A source that is an MLDiskVolume is asked first, then one that answers through
            // DiskVolumeCompatible. With neither, the capacity is missing and the symbol is not
            // set here.
            std::optional<int64_t> cap = sourceVolume
                                             ? sourceVolume->volumeTotalCapacity()
                                             : (sourceCompat ? sourceCompat->volumeTotalCapacity() : std::nullopt);
            add("MLTargetVolume.ImageCapacity", cap ? std::optional(std::to_string(*cap)) : std::nullopt);
        } else if (targetVolume) {
            volumeFacts("MLTargetVolume", *targetVolume);
            add("MLTargetVolume.UUID", targetVolume->volumeUUIDString());
            // "/Volumes/Backup" gives "Backup", but a target at "/" gives an empty name, because
            // lastComponent() finds nothing after the slash.
            add("MLTargetVolume.QualifiedName", p ? std::optional(lastComponent(*p)) : std::nullopt);
            if (auto parent = targetVolume->parent()) add("MLTargetVolume.Parent.Device", parent->bsdName());
        }
    }

    add("_MLCopyScript.Path", copyScript());
    add("MLCopyExtendedLogging", app.launchedWithCommandKeyDown() ? "-l" : "");
    // The one script name that loses its extension; the other scripts and the package keep theirs.
    add("MLCopyScript.Name", withoutExtension(lastComponent(copyScript())));
    add("MLShouldCopyACLs", shouldCopyACLs() ? "copy" : "skip");
    add("MLASRimage.Path", ASRimageFile());
    add("MLASRimage.Name", lastComponent(ASRimageFile()));
    static const std::pair<const char*, const char*> formats[] = {
        {"UDRO", "read-only"},
        {"UDZO", "read-only using low compression"},
        {"UDZO -imagekey zlib-level=5", "read-only using medium compression"},
        {"UDZO -imagekey zlib-level=9", "read-only using high compression"}};
    // The format words reach a root shell command as separate words, so only
    // the known formats are given; other stored words leave the symbol out.
    std::optional<std::string> format;
    // The whole stored string must equal one of the entries. For any other, format stays empty,
    // the add below logs it, and neither of the two format symbols exists.
    for (const auto& [words, text] : formats)
        if (ASRimageFileFormat() == words) {
            format = words;
            add("MLASRimage.HumanReadableFormat", localizedString(text));
        }
    add("MLASRimage.Format", format);
    // The symbols of an optional step exist just while that step is switched on. With it off,
    // nothing is added and nothing is logged.
    if (shouldInvokeBeforeCopyScript()) {
        add("_MLBeforeCopyScript.Path", beforeCopyScript());
        add("MLBeforeCopyScript.Name", lastComponent(beforeCopyScript()));
    }
    if (shouldInvokeSiteCustomizationScript()) {
        add("_MLSiteCustomizationScript.Path", siteCustomizationScript());
        add("MLSiteCustomizationScript.Name", lastComponent(siteCustomizationScript()));
    }
    if (shouldInstallPackage()) {
        add("_MLInstallerPackage.Path", installerPackage());
        add("MLInstallerPackage.Name", lastComponent(installerPackage()));
    }
    const auto& bundle = platform::Bundle::main();
    add("MLAppBundle.Path", bundle.bundlePath().string());
    // Turns a helper tool that the bundle lacks into a missing value, so addSymbol() logs it and
    // leaves the path out.
    auto aux = [&](const char* n) -> std::optional<std::string> {
        if (auto p = bundle.pathForAuxiliaryExecutable(n)) return p->string();
        return std::nullopt;
    };
    add("MLcloner.Path", aux("MLCopy"));
    add("MLdiskTool.Path", aux("MLDiskTool"));

    static const char* kEngineWords[] = {"all", "different -x", "newer", "different"};
    static const char* kModeNames[] = {"Erase, then Copy", "Smart Update", "Copy Newer", "Copy Different"};
    // In this run mode the stored copy mode is ignored in favour of "all", and MLCopyType is not
    // set.
    if (app.runMode() == 2) {
        add("MLCopyMode", "all");
        add("OptionalCopyModeIfNotErase", " ");
    } else {
        // The clamp keeps the index inside the two four-entry tables: a stored 7 becomes 3 and -1
        // becomes 0. Mode 1 gives "different -x" as the engine word and "using" with the localized
        // "Smart Update" as the optional text. Both tables must keep the same order.
        long mode = std::clamp(copyMode(), 0L, 3L);
        add("MLCopyMode", kEngineWords[mode]);
        add("MLCopyType", localizedString(kModeNames[mode]));
        add("OptionalCopyModeIfNotErase", mode == 0 ? std::string(" ") : "using " + localizedString(kModeNames[mode]));
    }
    if (auto url = MainControllerServices::shared().downloadURL()) add("MLdownloadURL", quotableURL(*url));
    auto proxy = app.HTTPproxyHost();
    // Without a proxy the value is a single space, so the symbol is still replaced and no option
    // appears in its place.
    add("MLHTTPproxy.Host", proxy ? "--proxy " + *proxy : std::string(" "));
    add("MLUser.uid", std::to_string(::getuid()));
    add("MLUser.gid", std::to_string(::getgid()));
    add("MLApp.pid", std::to_string(::getpid()));
    MLSystemVersion running = app.systemVersion();
    add("MLBootableFlag", running.isPantherOrLater() ? "nonbootable" : "bootable");
    add("MLSkipVerify", running.isTigerOrLater() ? "-noverify" : "-nocheck");

    // Escaped variants of every path and name present so far (not of the variants themselves).
    std::vector<std::pair<std::string, std::string>> pathsAndNames;
    // Collected into a list of its own because the loop below adds to t, which must not change
    // while it is being walked. A symbol whose name ends in ".Path" or ".Name" has to be added
    // before this point to get its variants.
    for (const auto& [name, value] : t) {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string word = name.substr(dot + 1);
        if (word == "Path" || word == "Name") pathsAndNames.push_back({name, value});
    }
    for (const auto& [name, value] : pathsAndNames) {
        auto dot = name.rfind('.');
        std::string stem = name.substr(0, dot), word = name.substr(dot + 1);
        // The mark goes between the dot and the last word: MLSourceVolume.Path gains
        // MLSourceVolume."Path, MLSourceVolume.'Path and MLSourceVolume.~Path, each escaped for
        // the kind of quoting its mark shows.
        add(stem + ".\"" + word, stringByEscapingAsDoubleQuotedCharacters(value));
        add(stem + ".'" + word, stringByEscapingAsSingleQuotedCharacters(value));
        add(stem + ".~" + word, stringByEscapingAsUnQuotedCharacters(value));
    }

    add("MLIsSnowLeopardOrLater", yesNo(running.isSnowLeopardOrLater()));
    add("MLIsLionOrLater", yesNo(running.isLionOrLater()));
    add("MLIsBigSurOrLater", yesNo(running.isBigSurOrLater()));
    // The codes 1 and 13 give "1,13". No list at all gives a space, while a list with no entries
    // gives an empty string.
    if (auto errors = app.copyErrorsToIgnore()) {
        std::string list;
        for (size_t i = 0; i < errors->size(); ++i) list += (i ? "," : "") + std::to_string((*errors)[i]);
        add("MLCopyErrorsToIgnore", list);
    } else {
        add("MLCopyErrorsToIgnore", " ");
    }
    symbolTable_ = std::move(t);
}

// Walks the text once from left to right and tries the names at each position. Inserted values go
// straight to the output and are not scanned again, so a volume whose name happens to contain a
// symbol is copied as it is.
std::string MLSessionSettings::replaceSymbols(const std::string& text, const SymbolTable& table, bool caseInsensitive) {
    std::vector<const std::pair<const std::string, std::string>*> names;
    // An empty name would match everywhere without moving pos forward, and the loop below would
    // never end. The list holds pointers into the table, so the table must stay unchanged during
    // the call.
    for (const auto& e : table)
        if (!e.first.empty()) names.push_back(&e);
    // Longest first, so a name that begins with another name is not cut short: with "AB" and "ABC"
    // in the table, "ABCD" becomes the value of "ABC" followed by "D". The stable sort keeps table
    // order between names of equal length.
    std::stable_sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    auto matchesAt = [&](size_t pos, const std::string& name) {
        if (pos + name.size() > text.size()) return false;
        for (size_t i = 0; i < name.size(); ++i) {
            char a = text[pos + i], b = name[i];
            if (caseInsensitive ? asciiLower(a) != asciiLower(b) : a != b) return false;
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        for (auto* e : names) {
            if (matchesAt(pos, e->first)) {
                out += e->second;
                pos += e->first.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[pos++];
    }
    return out;
}

// Matches without regard to ASCII case. The first call may build the table, and with it the
// session folder.
std::string MLSessionSettings::replaceSymbolsInString(const std::string& text) {
    return replaceSymbols(text, symbolTable(), true);
}
