/*
 * Mounts volumes by running the disk utility and judging success from its printed lines and from
 * polling the volume's state. mountIfNeeded decides which volumes need work and hands each to
 * mountVolume, which tries a plain mount and falls back to unlockEncryptedVolume when the output
 * does not report success. The unlock tries the keychain passwords found under the names of the
 * volume's system and data members until one works. The wait limit is the only state kept between
 * calls.
 */
#include "scheduler/automatedcopy/VolumePreparation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "foundation/StringCompare.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/SystemPaths.h"
#include "platform/disks/Disks.h"
#include "platform/keychain/Keychain.h"

namespace automatedcopy {

namespace {
constexpr const char* kPasswordDescription = "Encrypted Volume Password";

// Returned by reference so that the setter changes the same object the getter reads; it starts at
// 30 seconds on first use.
std::chrono::seconds& waitLimit() {
    static std::chrono::seconds limit{30};
    return limit;
}

std::string diskutil() { return platform::toolPath("/usr/sbin/diskutil").string(); }

std::string nameForMessages(const MLDiskVolume& volume) {
    auto n = volume.volumeName();
    return n && !n->empty() ? *n : "Untitled";
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 may be as plain char.
std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Waits, once a second, until a fresh volume of the BSD name shows as mounted;
// false when the limit passes or the name no longer names a device.
bool waitUntilMounted(const std::string& bsdName) {
    auto deadline = std::chrono::steady_clock::now() + mountWaitLimit();
    while (true) {
        auto fresh = MLDiskVolume::initWithBsdName(bsdName);
        if (!fresh) return false;
        if (fresh->isMounted()) return true;
        // Tested after the mounted check, so even a limit of zero gives one look at the volume.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string trimmedBlanks(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::chrono::seconds mountWaitLimit() { return waitLimit(); }
void setMountWaitLimit(std::chrono::seconds limit) { waitLimit() = limit; }

std::vector<PasswordCandidate> encryptedVolumePasswords(const std::string& volumeName) {
    std::vector<PasswordCandidate> candidates;
    auto items = platform::Keychain::genericPasswords(kPasswordDescription, volumeName);
    if (!items) return candidates;
    for (auto& i : *items) candidates.push_back({std::move(i.password), std::move(i.service)});
    return candidates;
}

bool unlockEncryptedVolume(const MLDiskVolume& volume) {
    if (!volume.isEncrypted()) return false;
    MLDiskVolume::Ptr data = volume.dataVolume();
    // A volume without a data member stands for itself. The reference may point into data, so data
    // has to stay in scope while dataMember is used.
    const MLDiskVolume& dataMember = data ? *data : volume;
    MLDiskVolume::Ptr systemMember = volume.systemVolume();
    auto uuid = volume.volumeUUIDString();
    auto bsdName = volume.bsdName();
    if (!uuid || !bsdName) return false;

    std::vector<PasswordCandidate> candidates;
    if (systemMember)
        if (auto n = systemMember->volumeName(); n && !n->empty()) candidates = encryptedVolumePasswords(*n);
    if (auto n = dataMember.volumeName(); n && !n->empty()) {
        auto more = encryptedVolumePasswords(*n);
        candidates.insert(candidates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (candidates.empty()) {
        std::fprintf(stderr, "The password for encrypted volume %s must be in the keychain.\n",
                     nameForMessages(volume).c_str());
        return false;
    }
    // A wrong password can cost the whole wait limit: three of them at 30 seconds take up to about
    // 90 seconds before the message below.
    for (const auto& candidate : candidates) {
        ProcessRunner unlock(diskutil(), {"ap", "unlockVolume", *uuid, "-stdinpassphrase"});
        unlock.withStandardInput(candidate.password + "\n");
        auto lines = unlock.runCollectingLines();
        if (lines)
            for (const auto& line : *lines)
                if (lowercase(line).find("unlocked") != std::string::npos) return true;
        // Some unlocks report nothing the controller knows; the volume showing
        // up mounted is as good an answer.
        if (waitUntilMounted(*bsdName)) return true;
    }
    std::fprintf(stderr, "The password for encrypted volume %s is in the keychain, but is incorrect.\n",
                 nameForMessages(volume).c_str());
    return false;
}

bool mountVolume(const MLDiskVolume& volume) {
    auto bsdName = volume.bsdName();
    if (!bsdName) return unlockEncryptedVolume(volume);
    auto lines = ProcessRunner(diskutil(), {"mount", *bsdName}).runCollectingLines();
    if (!lines || lines->empty()) return unlockEncryptedVolume(volume);
    std::optional<std::string> first;
    for (const auto& line : *lines)
        if (trimmedBlanks(line).rfind("Volume", 0) == 0) {
            first = line;
            break;
        }
    if (!first) return unlockEncryptedVolume(volume);
    // The last word decides: "Volume Studio on disk2s1 mounted" gives "mounted", while "Volume on
    // disk2s1 failed to mount" gives "mount" and goes on to the unlock.
    auto lastBlank = first->rfind(' ');
    std::string lastPiece = lastBlank == std::string::npos ? *first : first->substr(lastBlank + 1);
    if (lastPiece != "mounted") return unlockEncryptedVolume(volume);
    return waitUntilMounted(*bsdName);
}

std::vector<MLDiskVolume::Ptr> volumesNamed(const std::vector<MLDiskVolume::Ptr>& volumes, const std::string& name) {
    std::vector<MLDiskVolume::Ptr> named;
    for (const auto& v : volumes) {
        if (!v) continue;
        // The media name stands in only when there is no volume name at all; an empty volume name
        // stays empty.
        std::string n = v->volumeName().value_or(v->mediaName().value_or(""));
        if (stringsEqual(n, name) && v->volumeMountable()) named.push_back(v);
    }
    return named;
}

MLDiskVolume::Ptr localVolumeNamed(const std::string& name) {
    auto named = volumesNamed(MLDiskVolume::localDisks(), name);
    return named.empty() ? nullptr : named.front();
}

// False covers both nothing to do and a failed mount, so the result tells what to eject, not
// whether the volume is ready. A volume group lacking either member is left alone.
bool mountIfNeeded(const MLDiskVolume& volume) {
    if (volume.volumeGroupUUID()) {
        auto data = volume.dataVolume();
        if (!data) return false;
        auto system = volume.mountedSystemSnapshotVolume();
        if (!system) system = volume.systemVolume();
        if (!system) return false;
        bool mounted = false;
        if (!data->isMounted()) mounted = mountVolume(*data) || mounted;
        // The call stands left of the ||, so the system member is tried even if the data member
        // was just mounted; the other way round, short-circuiting would skip it.
        if (!system->isMounted()) mounted = mountVolume(*system) || mounted;
        return mounted;
    }
    if (volume.isMounted()) return false;
    return mountVolume(volume);
}

}  // namespace automatedcopy
