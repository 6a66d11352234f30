// mlplatform config KEY: the platform configuration's value of KEY as the
// shell runtime needs it (one line; nothing when it is not set), so that
// copy-plan commands follow the same configuration as the programs:
//   UpdateHost        the host upgrades are downloaded from
//   UpdatePublicKey   the public key upgrades are verified with (default: the bundle's)
//   UpdateCAFile      extra certificate authorities for the update server
//   VolumesRoot       where volumes and attached images are mounted
//   InstallPrefix     where the application installs itself from its disk image
// It is reached as "mlplatform config", not as a macOS tool on PATH.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/tools/Tool.h"

namespace {

int configMain(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr,
                     "usage: mlplatform config UpdateHost|UpdatePublicKey|UpdateCAFile|VolumesRoot|InstallPrefix\n");
        return 64;
    }
    const auto& cfg = platform::Config::shared();
    const std::string& key = args[0];
    std::string value;
    if (key == "UpdateHost")
        value = cfg.updateHost();
    else if (key == "UpdatePublicKey") {
        if (auto p = cfg.updatePublicKey())
            value = p->string();
        else if (auto b = platform::Bundle::main().pathForResource("UpdateSigningKey", "pem"))
            value = b->string();
    } else if (key == "UpdateCAFile") {
        if (auto p = cfg.updateCAFile()) value = p->string();
    } else if (key == "VolumesRoot")
        value = cfg.volumesRoot().string();
    else if (key == "InstallPrefix")
        value = cfg.installPrefix().string();
    else {
        std::fprintf(stderr, "mlplatform config: unknown key %s\n", key.c_str());
        return 64;
    }
    if (!value.empty()) std::printf("%s\n", value.c_str());
    return 0;
}

platform::tools::Registration reg("config", configMain);
}  // namespace
