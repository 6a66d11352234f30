#pragma once
// A private world for diagnostics tests: temporary XDG folders (own defaults,
// own settings folder), a platform configuration with its own VolumesRoot and
// disk backend (a fixture, or the Linux disks), the build's bundle for the
// diskutil stand-in, and a registry read afresh from the defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "foundation/MLDiskManager.h"
#include "platform/Bookmark.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "platform/disks/Disks.h"
#include "tests/support/RegistryWorld.h"
#include "tests/support/TestSupport.h"

namespace diagtest {

namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace disks = platform::disks;

class DiagWorld : public mltest::RegistryWorld {
public:
    explicit DiagWorld(const std::string& prefix) : RegistryWorld(prefix, "mldiag.log", false) {}

    fs::path settingsFolder() const { return path() / "XDG_DATA_HOME" / "Mirrorlark"; }

    // Uses a fixture of these disk entries, in this process and in the tools it starts.
    void useFixture(plist::Array entries) {
        RegistryWorld::useFixture(std::move(entries));
        fixture_ = fixtureFile();
    }
    const std::string& fixture() const { return fixture_; }

    // The registry map in the application's defaults; the next
    // MLDiskManager::sharedInstance() reads it.
    void writeRegistry(const std::map<std::string, std::vector<uint8_t>>& map) {
        plist::Dict known;
        for (const auto& [guid, data] : map) known.set(guid, plist::Value(data));
        plist::Value prefs;
        prefs.set(MLDiskManager::kMapKey, plist::Value(std::move(known)));
        auto f = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
        fs::create_directories(f.parent_path());
        ASSERT_TRUE(plist::writeFile(f, prefs).has_value());
        MLDiskManager::resetSharedInstanceForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }

    // Bookmark data of a volume root as the registry stores it, with the
    // volume's name and UUID as they were when it was made.
    static std::vector<uint8_t> bookmark(const std::string& name, const std::optional<std::string>& uuid,
                                         const std::string& volumePath = "/nowhere") {
        plist::Value b;
        b.set(platform::bookmark::kFormatKey, platform::bookmark::kFormatVersion);
        b.set("Path", volumePath);
        b.set("VolumePath", volumePath);
        b.set("RelativePath", "");
        b.set("VolumeName", name);
        b.set("VolumeLocalizedName", name);
        if (uuid) b.set("VolumeUUID", *uuid);
        b.set("VolumeIsEjectable", true);
        std::string bin = plist::toBinary(b);
        return std::vector<uint8_t>(bin.begin(), bin.end());
    }

    // A settings package at `relative` (inside the settings folder) with this
    // session-settings dictionary; none writes a package without the file.
    void writePackage(const std::string& relative, const std::optional<plist::Value>& settings) {
        fs::path p = settingsFolder() / relative;
        fs::create_directories(p);
        if (settings) ASSERT_TRUE(plist::writeFile(p / "Session Settings.mlss", *settings).has_value());
    }

    // A mount folder under VolumesRoot.
    std::string mountDir(const std::string& name) {
        fs::path p = volumesRoot() / name;
        fs::create_directories(p);
        return p.string();
    }

    // The text with this world's folder written as "$W".
    std::string normalized(std::string text) const {
        std::string root = path().string();
        for (size_t pos; (pos = text.find(root)) != std::string::npos;) text.replace(pos, root.size(), "$W");
        return text;
    }

private:
    std::string fixture_;
};

// Fixture entries.
inline plist::Value wholeDisk(const std::string& bsd, const std::string& mediaName,
                              const std::optional<std::string>& registryParent = {}) {
    plist::Value e;
    e.set("BSDName", bsd);
    if (registryParent) e.set("RegistryParent", *registryParent);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, bsd);
    d.set(disks::kDAMediaWhole, true);
    d.set(disks::kDAMediaName, mediaName);
    d.set(disks::kDAMediaSize, int64_t(500107862016));
    d.set(disks::kDAMediaContent, "GUID_partition_scheme");
    d.set(disks::kDADeviceInternal, true);
    d.set(disks::kDADeviceProtocol, "PCI-Express");
    e.set("Description", d);
    e.set("Media", plist::Dict{});
    return e;
}

struct VolumeSpec {
    std::string bsd;
    std::string name;
    std::optional<std::string> uuid;
    std::string kind = "apfs";
    const char* role = nullptr;
    const char* group = nullptr;
    std::optional<std::string> mountedAt;
};

inline plist::Value volume(const VolumeSpec& s) {
    plist::Value e;
    e.set("BSDName", s.bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, s.bsd);
    d.set(disks::kDAMediaWhole, false);
    d.set(disks::kDAMediaSize, int64_t(100000000000));
    d.set(disks::kDAMediaBlockSize, 4096);
    d.set(disks::kDAMediaName, s.kind == "apfs" ? "AppleAPFSMedia" : "Untitled");
    d.set(disks::kDAMediaKind, "IOMedia");
    d.set(disks::kDAMediaContent, s.kind == "apfs" ? "41504653-0000-11AA-AA11-00306543ECAC" : "Apple_HFS");
    d.set(disks::kDAVolumeKind, s.kind);
    d.set(disks::kDAVolumeType, s.kind == "apfs" ? "APFS" : "Mac OS Extended (Journaled)");
    d.set(disks::kDAVolumeName, s.name);
    if (s.uuid) d.set(disks::kDAVolumeUUID, *s.uuid);
    d.set(disks::kDAVolumeMountable, true);
    d.set(disks::kDAVolumeNetwork, false);
    d.set(disks::kDADeviceInternal, true);
    d.set(disks::kDADeviceProtocol, "PCI-Express");
    if (s.mountedAt) d.set(disks::kDAVolumePath, *s.mountedAt);
    e.set("Description", d);
    plist::Value facts;
    facts.set("FormatDescription", s.kind == "apfs" ? "APFS" : "Mac OS Extended (Journaled)");
    facts.set("BlockSize", 4096);
    facts.set("TotalBytes", int64_t(100000000000));
    facts.set("FreeBytes", int64_t(40000000000));
    facts.set("AvailableBytes", int64_t(40000000000));
    facts.set("FileCount", 1000);
    plist::Value vol;
    vol.set("Facts", facts);
    if (s.mountedAt) vol.set("Directory", *s.mountedAt);
    e.set("Volume", vol);
    plist::Value m;
    if (s.role) m.set(disks::kIORole, plist::Array{s.role});
    if (s.group) m.set(disks::kIOVolGroupUUID, s.group);
    e.set("Media", m);
    return e;
}

// The lines of a text from the first line that starts with `from` up to (not
// including) the first later line that starts with `to` (or the end).
inline std::string between(const std::string& text, const std::string& from, const std::string& to) {
    size_t a = text.find(from);
    if (a == std::string::npos) return "<missing " + from + ">";
    size_t b = to.empty() ? std::string::npos : text.find(to, a + from.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Compares with MLDiag/tests/golden/<name>.txt (ML_UPDATE_GOLDEN=1 rewrites it).
inline void expectGolden(const std::string& name, const std::string& text) {
    fs::path file = fs::path(ML_SOURCE_DIR) / "MLDiag" / "tests" / "golden" / (name + ".txt");
    if (const char* u = std::getenv("ML_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        fs::create_directories(file.parent_path());
        mltest::writeFile(file, text);
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(text, mltest::readFile(file)) << "golden " << name;
}

}  // namespace diagtest
