#pragma once
// What the disk-image and restore tools (hdiutil, asr, diskutil eraseVolume)
// share: making file systems with a given label and UUID, loop devices of
// image files, and running one step of a job as an argument vector.
#include "platform/disks/Disks.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::tools {

// The commands that make FAMILY on DEVICE with LABEL and UUID (none: a new
// one), in order; none for a family that cannot be made again with the UUID.
std::optional<std::vector<std::vector<std::string>>> mkfsCommands(const std::string& family, const std::string& device,
                                                                  const std::string& label, const std::string& uuid);
// The length a family allows for its label, in bytes.
size_t labelLimit(const std::string& family);

// Runs argv; none when it succeeded, else "PROGRAM failed: its error output".
std::optional<std::string> runStep(const std::vector<std::string>& argv);
// Runs each step in turn; the first failure.
std::optional<std::string> runSteps(const std::vector<std::vector<std::string>>& steps);

// The file that holds the file system of an image path (a ".sparsebundle"
// folder holds it as "image").
std::filesystem::path imageDataFile(const std::filesystem::path& image);
// Whether the file starts with a squashfs superblock.
bool isSquashfs(const std::filesystem::path& file);
// The loop device ("loopN") that has `file` as its backing file, if any.
std::optional<std::string> loopOf(const std::filesystem::path& file);
// A new loop device for `file` ("loopN").
std::expected<std::string, std::string> attachLoop(const std::filesystem::path& file, bool readOnly);
// Lets the loop device go; false with errno set when it cannot.
bool detachLoop(const std::string& bsdName);
// The loop device that holds `file`: the one present, else a new one, which
// is then the caller's to let go (`attachedHere`).
struct ImageLoop {
    std::string bsdName;
    bool attachedHere = false;
};
std::expected<ImageLoop, std::string> loopForImage(const std::filesystem::path& file, bool readOnly);
// Waits (up to two seconds) until the disk layer shows the device with a file
// system; the last answer, with or without one.
std::optional<disks::Disk> settle(const std::string& bsdName);

// A new random UUID in upper case.
std::string newUUID();

}  // namespace platform::tools
