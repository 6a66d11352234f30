#pragma once
// What the disk utility says about the machine's disks, gathered once for the
// diagnostics report: the file-system personalities, the disk layout, every
// disk's information dictionary and the APFS volume groups. Building it prints
// progress lines (and a row of dots for the per-disk pass) to the report.
//
//   auto catalog = buildDiskutilCatalog(out);
//   if (!catalog) { ... catalog.error().text ... }
//   catalog->diskInfo("loop3")
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MLDiag/ReportOutput.h"
#include "platform/Plist.h"

struct SerializationError {
    enum class Kind { missing, invalid };
    Kind kind = Kind::missing;
    std::string text;              // which call or key gave no usable answer
    platform::plist::Value value;  // the offending value (invalid only)

    static SerializationError missing(std::string text) { return {Kind::missing, std::move(text), {}}; }
};

struct DiskutilCatalog {
    platform::plist::Value layout;                             // "list -plist"
    std::map<std::string, platform::plist::Value> infoByDisk;  // "info -plist ID" per disk
    platform::plist::Array allDisksAndPartitions;
    std::vector<std::string> allDisks;  // sorted by diskIdentifierSortKey
    std::vector<std::string> wholeDisks;
    std::vector<std::string> volumesFromDisks;
    std::map<std::string, std::string> personalities;    // user-visible name -> personality
    std::optional<platform::plist::Value> volumeGroups;  // none below 10.15

    // One disk's information dictionary; none when absent or not a dictionary.
    std::optional<platform::plist::Value> diskInfo(const std::string& bsdName) const;
};

// The order of disk identifiers: each run of digits weighs a tenth of the one
// before it (1000, 100, 10, ...). Kernel names (sda1, loop3p1, nvme0n1p2) carry
// no such order in their digits, so those the disk layer knows are weighed by
// their whole disk's unit and their partition number instead.
int64_t diskIdentifierSortKey(const std::optional<std::string>& identifier);
// The same key over the identifier's text alone.
int64_t diskIdentifierTextSortKey(const std::string& identifier);
// Stable sort by diskIdentifierSortKey.
void sortDiskIdentifiers(std::vector<std::string>& identifiers);

struct DiskutilOptions {
    std::string launchPath;       // the diskutil program; empty: the platform's
    bool hasVolumeGroups = true;  // the system is 10.15 or later
    static DiskutilOptions forThisSystem();
};

// Runs diskutil with the arguments and hands the parsed property list (or
// none) to the completion, on a thread of the task runner's choosing.
void runDiskutilPlist(const DiskutilOptions& options, const std::vector<std::string>& arguments,
                      std::function<void(std::optional<platform::plist::Value>)> completion);

std::optional<std::map<std::string, std::string>> collectFileSystemPersonalities(ReportOutput& out,
                                                                                 const DiskutilOptions& o);
std::optional<platform::plist::Value> collectDiskLayout(ReportOutput& out, const DiskutilOptions& o);
std::optional<std::map<std::string, platform::plist::Value>> catalogAllDisks(ReportOutput& out,
                                                                             const DiskutilOptions& o);
std::optional<platform::plist::Value> collectVolumeGroups(ReportOutput& out, const DiskutilOptions& o);

std::expected<DiskutilCatalog, SerializationError> buildDiskutilCatalog(ReportOutput& out, const DiskutilOptions& o);
