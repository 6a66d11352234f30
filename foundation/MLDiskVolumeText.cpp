// The three texts a volume describes itself with.
#include <fmt/format.h>

#include "foundation/MLDiskVolume.h"
#include "foundation/NumberText.h"
#include "foundation/URLResourceValues.h"

namespace plist = platform::plist;
namespace disks = platform::disks;

// Joins a label, the name and whichever optional parts hold a value, so a missing property leaves
// out its label too. A volume that is not mounted and has just a name and a BSD name gives: Disk:
// “Backup” device: disk2.
std::string MLDiskVolume::description() const {
    std::string s = isMounted() ? "Volume: “" : "Disk: “";
    s += name() + "”";
    if (auto url = volumePathURL()) s += " mount: “" + url->fileSystemPath() + "”";
    if (auto b = bsdName()) s += " device: " + *b;
    if (auto f = volumeFormatDescription()) s += " file system: “" + *f + "”";
    if (auto p = deviceProtocol()) s += " protocol: " + *p;
    if (auto os = volumeOperatingSystemExtendedString()) s += " macOS: " + *os;
    // From here on the tests ask whether a value is present, not whether it is nonzero: a capacity
    // or count of 0 is still printed.
    if (auto c = volumeTotalCapacity()) s += " capacity: " + fileSizeString(*c);
    if (auto a = volumeAvailableCapacity()) s += " available: " + fileSizeString(*a);
    if (auto n = volumeFileCount()) s += " files: " + descriptionWithLocale(*n);
    if (auto n = volumeDirectoryCount()) s += " directories: " + descriptionWithLocale(*n);
    return s;
}

// Dumps the two raw property dictionaries, unlike description() and info(), which pick and format
// single values. The result spans several lines, with the BSD name, or <nil>, as its heading.
std::string MLDiskVolume::debugDescription() const {
    // Printed in place of a dictionary that is absent, so both headings are followed by a
    // dictionary in either case. It is static and therefore built once, on the first call.
    static const plist::Value missing = plist::Dict{{"", ""}};
    const auto& p = properties();
    const auto& r = registryProperties();
    return bsdName().value_or("<nil>") + ":\n" + "DA properties: " + plist::toOpenStep(p ? *p : missing) + " \n" +
           "IOKit properties: " + plist::toOpenStep(r ? *r : missing);
}

namespace {
// These helpers turn each kind of value into the text of a row in info(). An absent optional
// becomes an empty string, so the row stays and just its value is blank.
std::string yesNo(bool b) { return b ? "YES" : "NO"; }
std::string enabled(bool b) { return b ? "ENABLED" : "DISABLED"; }
std::string text(const std::optional<std::string>& s) { return s.value_or(""); }
std::string uuidText(const std::optional<UUID>& u) { return u ? u->uuidString() : ""; }
std::string urlText(const std::optional<FileURL>& u) { return u ? u->absoluteString() : ""; }
// A null volume and a volume without a BSD name both give an empty text; the rows for related
// volumes rely on this.
std::string bsdOf(const MLDiskVolume::Ptr& v) { return v ? v->bsdName().value_or("") : ""; }
}  // namespace

// Collects the values that need several steps, builds a table of label and text, then joins the
// table into lines. Unlike description(), it keeps a row whose value is absent, so the rows and
// their order are the same for each volume.
std::string MLDiskVolume::info() const {
    auto url = volumePathURL();
    std::optional<std::string> localizedName;
    bool browsable = false;
    // Both resource values are read through the mount path. Without one the localized name stays
    // absent and the browsable row says NO, as it also does when that value cannot be read.
    if (url) {
        localizedName = stringResourceValue(*url, URLResourceKey::volumeLocalizedName);
        browsable = boolResourceValue(*url, URLResourceKey::volumeIsBrowsable).value_or(false);
    }
    Ptr whole;
    // A volume that is itself the whole medium is wrapped again from its own disk, which is not
    // moved because this object keeps using it. Otherwise the whole disk is looked up, and if
    // there is none `whole` stays null and both Whole Media rows are blank.
    if (mediaWhole())
        whole = initWithDADisk(daDisk_);
    else if (auto w = disks::wholeDiskOf(daDisk_))
        whole = initWithDADisk(std::move(*w));
    auto blockSize = mediaBlockSize();
    auto imp = imagePath();
    const auto& props = properties();
    auto descText = [&](const char* key) { return text(descriptionString(key)); };
    (void)props;

    // The order here is the order of the output. The labels are string literals, so storing bare
    // pointers to them is enough. An absent CoreStorage property compares unequal to true and
    // reads NO. Device External negates the internal flag, so a flag reported as false shows YES.
    // The leading :: on description(volumeRole()) is needed because the member description() would
    // otherwise hide the free function.
    std::vector<std::pair<const char*, std::string>> rows = {
        {"Name", name()},
        {"Volume Name", text(volumeName())},
        {"Volume Localized Name", text(localizedName)},
        {"Volume Path", urlText(path())},
        {"Volume UUID", text(volumeUUIDString())},
        {"Volume Group UUID", uuidText(volumeGroupUUID())},
        {"Volume BSD Device", text(bsdName())},
        {"Volume Kind", text(volumeKind())},
        {"Volume Format", text(volumeFormatDescription())},
        {"Volume Personality", text(volumePersonality())},
        {"Volume Foreign", yesNo(isForeignFileSystem())},
        {"Volume Core Storage", yesNo(registryBoolProperty("CoreStorage") == std::optional<bool>(true))},
        {"Volume RAID", yesNo(isRAIDVolume())},
        {"Volume Encrypted", yesNo(isEncrypted())},
        {"Volume Owners", enabled(volumePermissionsAreEnabled())},
        {"Volume ACLs", enabled(volumeSupportsExtendedSecurity())},
        {"Volume Journaling", yesNo(volumeIsJournaling())},
        {"Volume Case Sensitive", yesNo(volumeIsCaseSensitive())},
        {"Volume Mountable", yesNo(volumeMountable())},
        {"Volume Mounted", yesNo(isMounted())},
        {"Volume Writable", yesNo(isWritable())},
        {"Volume Browsable", yesNo(browsable)},
        {"Volume UnMountable", yesNo(isUnMountable())},
        {"Volume Ejectable", yesNo(descriptionFlag(disks::kDAMediaEjectable))},
        {"Volume Removable", yesNo(isRemovable())},
        {"Volume Network", yesNo(descriptionFlag(disks::kDAVolumeNetwork))},
        {"Volume Remounting URL", text(remountingURL())},
        {"Volume Ready", yesNo(isReady())},
        {"Volume Boot Volume", yesNo(isBootVolume())},
        {"Volume Bootable APFS", yesNo(isBootableAPFSContainer())},
        {"Volume Parent Device", bsdOf(parent())},
        {"Volume Role", ::description(volumeRole())},
        {"Volume System", bsdOf(systemVolume())},
        {"Volume Data", bsdOf(dataVolume())},
        {"Volume Preboot", bsdOf(prebootVolume())},
        {"Volume Recovery", bsdOf(recoveryVolume())},
        {"Volume VM", bsdOf(virtualMemoryVolume())},
        {"Volume Mounted Image", yesNo(imp.has_value())},
        {"Volume Image Path", urlText(imp)},
        {"Media Name", text(mediaName())},
        {"Media Kind", descText(disks::kDAMediaKind)},
        {"Media Content", descText(disks::kDAMediaContent)},
        {"Media Block Size", blockSize ? fmt::format("{}", *blockSize) : std::string()},
        {"Media UUID", uuidText(mediaUUID())},
        {"Whole Media", bsdOf(whole)},
        {"Whole Media UUID", whole ? uuidText(whole->mediaUUID()) : std::string()},
        {"Device Model", descText(disks::kDADeviceModel)},
        {"Device Bus", descText(disks::kDABusName)},
        {"Device Protocol", text(deviceProtocol())},
        {"Device External", yesNo(!descriptionFlag(disks::kDADeviceInternal))},
    };
    std::string s = "MLDiskVolume \n";
    for (size_t i = 0; i < rows.size(); ++i) {
        // Pads labels to 21 columns, the length of the longest ones such as "Volume Case
        // Sensitive", so the colons line up; "Name" gets 17 spaces. A longer label would not be
        // cut but would push its colon to the right.
        s += fmt::format("   {:<21} : {}", rows[i].first, rows[i].second);
        // Line breaks go between rows only, so the text does not end with one.
        if (i + 1 < rows.size()) s += '\n';
    }
    return s;
}
