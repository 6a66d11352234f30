// The two text dumps of the registry, shown in a run's diagnostics text and in
// the diagnostics tool's report.
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <set>

#include "foundation/MLDiskManager.h"
#include "foundation/VolumeBookmark.h"
#include "platform/Bookmark.h"

namespace {
// Characters, not bytes: a name is cut or padded by what the reader sees.
std::string fitted(const std::string& s, size_t width) {
    // U8_FWD_1 moves end past one UTF-8 code point at a time, so the cut never splits a multi-byte
    // character. With width 5, "Zoë" has 4 bytes and 3 code points: n stops at 3, end at 4, and
    // two spaces follow. n never passes width, so width - n cannot wrap.
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t end = 0;
    size_t n = 0;
    for (; n < width && end < length; ++n) U8_FWD_1(bytes, end, length);
    return s.substr(0, static_cast<size_t>(end)) + std::string(width - n, ' ');
}

// FNV-1a: enough to tell different bookmark data apart within one report.
uint32_t dataHash(const std::vector<uint8_t>& data) {
    // The multiplication wraps modulo 2^32, which is defined for unsigned values. Empty data gives
    // the start value, which the dump prints as 811C9DC5.
    uint32_t h = 2166136261u;
    for (uint8_t b : data) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Reads the UUID text out of the bookmark data itself, without looking for the volume. Unreadable
// data, a missing value and a value that is not a string all give none.
std::optional<std::string> storedVolumeUUID(const std::vector<uint8_t>& data) {
    auto values = platform::bookmark::resourceValues(data, {platform::bookmark::kVolumeUUIDStringKey});
    if (!values) return std::nullopt;
    const auto* v = values->find(platform::bookmark::kVolumeUUIDStringKey);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}
}  // namespace

std::string MLDiskManager::guidMapDump() {
    static constexpr size_t widths[] = {36, 45, 36, 7, 7, 10};
    static const char* headings[] = {"GUID", "Name", "Volume UUID", "Mounted", "Hash", "Size"};
    std::string out;
    for (size_t i = 0; i < 6; ++i) out += (i ? " " : "") + fitted(headings[i], widths[i]);
    out += "\n";
    for (size_t i = 0; i < 6; ++i) out += (i ? " " : "") + std::string(widths[i], '-');
    out += "\n";
    // The loop walks a copy, but the name and UUID are fetched again by key, so an entry renewed
    // meanwhile can show its new name beside the hash of its old data.
    for (const auto& [key, data] : knownVolumes()) {
        auto name = volumeName(key);
        auto uuid = volumeUUIDString(key);
        bool mounted = false;
        if (uuid)
            if (auto u = UUID::fromString(*uuid))
                if (auto v = MLDiskVolume::localDiskWithVolumeUUID(*u)) mounted = v->isMounted();
        out += fmt::format("{} {} {} {} {:X} {} bytes\n", key, name ? fitted(*name, 45) : std::string(),
                           uuid.value_or("00000000-0000-0000-0000-000000000000"), fitted(mounted ? "YES" : "NO", 7),
                           dataHash(data), data.size());
    }
    return out;
}

std::vector<std::string> MLDiskManager::registeredVolumeUUIDStrings() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    // insert reports true only for the first sight of a UUID, so each is listed once, in the order
    // of the lowest GUID that holds it.
    for (const auto& [key, data] : knownVolumes())
        if (auto u = storedVolumeUUID(data); u && seen.insert(*u).second) out.push_back(*u);
    return out;
}

std::vector<std::string> MLDiskManager::guidStringsForVolumeUUIDString(const std::string& volumeUUID) {
    std::vector<std::string> out;
    // An entry without a readable UUID is unequal to every string and is never returned. The text
    // is compared exactly, case included.
    for (const auto& [key, data] : knownVolumes())
        if (storedVolumeUUID(data) == volumeUUID) out.push_back(key);
    return out;
}

std::map<std::string, std::vector<std::string>> MLDiskManager::duplicateGUIDEntries() {
    std::map<std::string, std::vector<std::string>> out;
    // If GUIDs A and B hold U1 and C holds U2, the list is U1, U2 and the result keeps only U1
    // with A and B.
    for (const auto& u : registeredVolumeUUIDStrings()) {
        auto keys = guidStringsForVolumeUUIDString(u);
        if (keys.size() > 1) out[u] = std::move(keys);
    }
    return out;
}

std::string MLDiskManager::duplicatesDump() {
    auto dups = duplicateGUIDEntries();
    if (dups.empty()) return "No duplicate GUID entries found\n";
    std::string out = "Duplicate entries found for volume(s):\n";
    // A group has at least two keys, so front() exists; the name shown is the one stored under the
    // lowest GUID.
    for (const auto& [uuid, keys] : dups)
        out += "  Volume " + uuid + " “" + volumeName(keys.front()).value_or("no name") +
               "” is associated with more than one GUID. " + std::to_string(keys.size()) + " entries found.\n";
    return out;
}
