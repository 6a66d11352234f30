// diskutil ap unlockVolume UUID -stdinpassphrase
//   unlocks the encrypted volume with that UUID with the passphrase read from
//   standard input (one line) and mounts what it holds; prints
//   "Unlocked and mounted volume NAME on DEVICE". On Linux the volume is LUKS:
//   `cryptsetup open` with the passphrase on its standard input, then the
//   opened device is mounted under VolumesRoot. In a disk fixture the volume's
//   "Passphrase" stands for its key. The passphrase is never printed or logged.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Config.h"
#include "platform/SystemPaths.h"
#include "platform/Task.h"
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"
#include "platform/tools/DiskutilVerbs.h"

namespace {
namespace disks = platform::disks;
namespace fs = std::filesystem;

std::string readPassphrase() {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

int fail(const std::string& bsdName, const std::string& why) {
    std::fprintf(stderr, "Error unlocking volume %s: %s\n", bsdName.c_str(), why.c_str());
    return 1;
}

int unlockInFixture(const disks::Disk& d, const std::string& passphrase) {
    const std::string fixture = platform::Config::shared().diskBackend();
    auto root = platform::plist::readFile(fixture);
    if (!root) return fail(d.bsdName, root.error().localizedDescription);
    const platform::plist::Value* entry = disks::fixture::findEntry(*root, d.bsdName);
    const platform::plist::Value* key = entry ? (*entry)["Volume"].find("Passphrase") : nullptr;
    if (!key || !key->isString() || key->asString() != passphrase) return fail(d.bsdName, "wrong passphrase");
    if (auto r = disks::fixture::setMounted(fixture, d.bsdName, true); !r)
        return fail(d.bsdName, r.error().localizedDescription);
    return 0;
}

int unlockLUKS(const disks::Disk& d, const std::string& uuid, const std::string& passphrase) {
    const std::string mapped = "mirrorlark-" + uuid;
    platform::Task open(platform::toolPath("cryptsetup").string(),
                        {"open", "--type", "luks2", "--key-file=-", d.devicePath, mapped});
    open.setStandardInputText(passphrase);
    auto r = open.run();
    if (!r) return fail(d.bsdName, r.error().localizedDescription);
    if (!r->status.succeeded()) return fail(d.bsdName, "wrong passphrase, or the volume cannot be opened");
    // The opened device: /dev/mapper/NAME links to its dm-N node.
    std::error_code ec;
    fs::path node;
    for (int i = 0; i < 100 && node.empty(); ++i) {
        node = fs::canonical("/dev/mapper/" + mapped, ec);
        if (ec) {
            node.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (node.empty()) return fail(d.bsdName, "the opened volume did not appear");
    if (auto m = disks::mount(node.filename().string()); !m) return fail(d.bsdName, m.error().localizedDescription);
    return 0;
}

int unlockVolume(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[1] != "-stdinpassphrase") {
        std::fprintf(stderr, "Usage:  diskutil ap unlockVolume UUID -stdinpassphrase\n");
        return 1;
    }
    const std::string& uuid = args[0];
    auto d = disks::byVolumeUUID(uuid);
    if (!d) {
        std::fprintf(stderr, "Unable to find a volume with UUID %s\n", uuid.c_str());
        return 1;
    }
    std::string passphrase = readPassphrase();
    int status = platform::Config::shared().usesFixtureDisks() ? unlockInFixture(*d, passphrase)
                                                               : unlockLUKS(*d, uuid, passphrase);
    if (status != 0) return status;
    std::string name = d->volumeName().value_or("Untitled");
    std::printf("Unlocked and mounted volume %s on %s\n", name.c_str(), d->bsdName.c_str());
    return 0;
}

int apVerb(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "unlockVolume") {
        std::fprintf(stderr, "Usage:  diskutil ap unlockVolume UUID -stdinpassphrase\n");
        return 1;
    }
    return unlockVolume(std::vector<std::string>(args.begin() + 1, args.end()));
}

platform::tools::DiskutilVerb apReg("ap", apVerb);
}  // namespace
