#pragma once
// Converting a copy's target to the copy-on-write family in place, volume by
// volume, with progress. A source of that family in a volume group needs a
// target of the same family; an older-family target is converted by the
// privileged shim's "convert_volume_to_apfs" (here: ext4 to btrfs).
//
//   auto progress = HFStoAPFSConverter().convertVolumes(volumes, [](auto error, auto output) { ... });
//   progress->observe([&] { ... progress->fractionCompleted() ... });
//
// The conversion runs on a global queue and blocks there while each
// privileged command runs; the progress and the completion are touched only
// on the main queue.
#include "platform/base/MLError.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLDisk;
class MLDiskVolume;

// The progress of a conversion: a count of volumes and the name of the one
// being converted. Observers hear of every change, on the main queue.
class ConversionProgress {
public:
    explicit ConversionProgress(std::int64_t total) : total_(total) {}
    std::int64_t totalUnitCount() const { return total_; }
    std::int64_t completedUnitCount() const { return completed_; }
    const std::string& localizedDescription() const { return description_; }
    double fractionCompleted() const { return total_ > 0 ? double(completed_) / double(total_) : 0.0; }
    bool isFinished() const { return total_ > 0 && completed_ >= total_; }

    void setLocalizedDescription(std::string text);
    void addCompletedUnit();

    using Token = std::uint64_t;
    Token observe(std::function<void()> changed);
    void removeObserver(Token token);
    std::size_t observerCount() const { return observers_.size(); }

private:
    void changed();
    std::int64_t total_;
    std::int64_t completed_ = 0;
    std::string description_;
    Token next_ = 0;
    std::vector<std::pair<Token, std::function<void()>>> observers_;
};

class HFStoAPFSConverter {
public:
    // The copy needs its target converted first: the source is of the
    // copy-on-write family ("apfs", here also "btrfs"), ready, and in a volume
    // group, and the target is of the older family ("hfs", here also "ext4").
    // Whether the target is mounted is not asked.
    static bool volumeRequiresConversion(const MLDiskVolume& target, const MLDiskVolume& source);
    static bool volumeRequiresConversion(const MLDisk& target, const MLDisk& source);

    using Completion = std::function<void(std::optional<MLError> error, std::optional<std::string> output)>;
    // Converts the volumes in order on a global queue, stopping at the first
    // failure; `completion` gets the failed volume's error (domain
    // "Mirrorlark", the volume's name as description) and all output, on the
    // main queue.
    std::shared_ptr<ConversionProgress> convertVolumes(std::vector<std::shared_ptr<MLDiskVolume>> volumes,
                                                       Completion completion);
    // One volume, as root, on the calling thread; the command's output. A
    // volume without a mount path, a refused authorization and a command that
    // fails are errors.
    static std::expected<std::optional<std::string>, MLError> runConvertVolumeToAPFS(const MLDiskVolume& volume);
    // The name shown for a volume: its volume name, else its media name, else "".
    static std::string displayName(const MLDiskVolume& volume);
};
