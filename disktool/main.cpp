// MLDiskTool: reads or changes one attribute of a volume (its Finder-info
// identifier, mount path, device, custom-icon flag) for the shell commands of a
// copy plan. Values are printed without a line end; errors go to standard
// output and the usage text to standard error.
#include "foundation/DiskVolume.h"
#include "foundation/MLPathUtilities.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

enum class Action { None, GetUUID, SetUUID, MountPath, Device, SetCustomIcon, ClearCustomIcon };

int usage() {
    std::fflush(stdout);
    std::fputs(
        "usage: MLDiskTool [-g] [-s] [-m] [-d] device | mountPath | UUID\n"
        "\t-g\tget volume UUID\n"
        "\t-s\tset volume UUID\n"
        "\t-m\tget mount path for volume\n"
        "\t-d\tget device for volume\n"
        "\t-i\tunset kHasCustomIcon Finder bit for volume\n"
        "\t-I\tset kHasCustomIcon Finder bit for volume\n",
        stderr);
    return 1;
}

// Sixteen hexadecimal digits, as -g prints them; anything else would be read as
// a partial or zero identifier and written over the volume's own.
bool isIdentifierText(const std::string& text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int failed(const MLError& error) {
    std::printf("%s\n", error.localizedDescription.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Action action = Action::None;
    std::string identifier;
    int option;
    // Options end at the first operand, as the system's option parser has it.
    while ((option = ::getopt(argc, argv, "+gs:mdiI")) != -1) {
        switch (option) {
            case 'g':
                action = Action::GetUUID;
                break;
            case 's':
                action = Action::SetUUID;
                identifier = optarg;
                break;
            case 'm':
                action = Action::MountPath;
                break;
            case 'd':
                action = Action::Device;
                break;
            case 'I':
                action = Action::SetCustomIcon;
                break;
            case 'i':
                action = Action::ClearCustomIcon;
                break;
            default:
                break;  // reported by the parser
        }
    }
    if (optind >= argc) {
        std::printf("Incorrect number of arguments specified.\n");
        return usage();
    }
    const std::string operand = argv[optind];
    DiskVolume::Ptr volume;
    if (operand.rfind("/dev/", 0) == 0) {
        volume = DiskVolume::volumeWithDevice(operand);
    } else if (operand.rfind("/", 0) == 0) {
        volume = DiskVolume::volumeWithMountPath(operand);
    } else {
        auto uuid = DiskVolume::UUIDforHexStringRepresentation(operand);
        volume = DiskVolume::volumeWithUUID(uuid.high, uuid.low);
    }
    if (!volume) {
        std::printf("Unable to find disk volume for \u201c%s\u201d\n", operand.c_str());
        return usage();
    }
    switch (action) {
        case Action::None:
            return usage();
        case Action::GetUUID:
            std::fputs(volume->UUIDstring().c_str(), stdout);
            break;
        case Action::SetUUID: {
            if (!isIdentifierText(identifier)) {
                std::printf("Invalid volume UUID \u201c%s\u201d\n", identifier.c_str());
                return usage();
            }
            auto uuid = DiskVolume::UUIDforHexStringRepresentation(identifier);
            if (auto r = volume->setUUID(uuid.high, uuid.low); !r) return failed(r.error());
            break;
        }
        case Action::MountPath:
            std::fputs(MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(volume->mountPath()).c_str(), stdout);
            break;
        case Action::Device:
            std::fputs(volume->device().c_str(), stdout);
            break;
        case Action::SetCustomIcon:
        case Action::ClearCustomIcon:
            if (auto r = volume->setHasCustomIcon(action == Action::SetCustomIcon); !r) return failed(r.error());
            break;
    }
    return 0;
}
