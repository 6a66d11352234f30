/*
 * Decides whether a copy's target must change its file system, and converts a list of volumes by
 * running one privileged command after another. convertVolumes() does not ask
 * volumeRequiresConversion() itself; that is left to the caller. Its worker calls
 * runConvertVolumeToAPFS() for each volume, gathers the output and posts each progress step, and
 * finally the completion, to the main queue. ConversionProgress passes every change on to its
 * observers.
 */
#include "app/ui/controllers/HFStoAPFSConverter.h"

#include "app/session/runs/AuthTaskController.h"
#include "foundation/Log.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace {

const Log& log() {
    static const Log l = LogFactory::utility("HFStoAPFSConverter");
    return l;
}

// The kind is optional; a volume without one compares unequal here and so belongs to neither
// family by its kind.
bool isCopyOnWriteFamily(const MLDiskVolume& v) {
    auto kind = v.volumeKind();
    return v.isAPFSFileSystem() || kind == std::optional<std::string>("btrfs");
}

bool isOlderFamily(const MLDiskVolume& v) {
    auto kind = v.volumeKind();
    return v.isHFSFileSystem() || kind == std::optional<std::string>("ext4");
}

// The error of the volume that failed: its name as the description, the
// command's error beneath it.
MLError volumeError(const MLDiskVolume& volume, const MLError& underlying) {
    // The code of the underlying error is kept, so callers can still tell causes apart although
    // domain and description are replaced.
    return MLError("Mirrorlark", underlying.code, HFStoAPFSConverter::displayName(volume),
                   {{"NSLocalizedDescription", HFStoAPFSConverter::displayName(volume)},
                    {"NSUnderlyingError", underlying.describe()}});
}

std::string descriptionText(const MLError& e) {
    auto underlying = e.userInfo.find("NSUnderlyingError");
    return underlying == e.userInfo.end() ? e.describe() : e.describe() + " {" + underlying->second + "}";
}

}  // namespace

void ConversionProgress::setLocalizedDescription(std::string text) {
    description_ = std::move(text);
    changed();
}

void ConversionProgress::addCompletedUnit() {
    ++completed_;
    changed();
}

// Tokens start at 1 and are not reused, so a token already removed cannot remove a later observer.
// The new observer is not called until the next change.
ConversionProgress::Token ConversionProgress::observe(std::function<void()> changed) {
    observers_.emplace_back(++next_, std::move(changed));
    return next_;
}

void ConversionProgress::removeObserver(Token token) {
    std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
}

void ConversionProgress::changed() {
    // An observer may remove itself (or others) while it is told.
    auto now = observers_;
    // Looping over the copy keeps each function alive while it runs, even if it removes itself.
    // The look into the live list skips observers removed earlier in the same round; one added
    // during the round first hears of the next change.
    for (const auto& [token, f] : now)
        if (std::any_of(observers_.begin(), observers_.end(), [t = token](const auto& o) { return o.first == t; })) f();
}

std::string HFStoAPFSConverter::displayName(const MLDiskVolume& volume) { return volume.name(); }

bool HFStoAPFSConverter::volumeRequiresConversion(const MLDiskVolume& target, const MLDiskVolume& source) {
    return isCopyOnWriteFamily(source) && source.isReady() && source.volumeGroupUUID().has_value() &&
           isOlderFamily(target);
}

// A disk that is not a volume fails its cast, and the answer is then false.
bool HFStoAPFSConverter::volumeRequiresConversion(const MLDisk& target, const MLDisk& source) {
    const auto* t = dynamic_cast<const MLDiskVolume*>(&target);
    const auto* s = dynamic_cast<const MLDiskVolume*>(&source);
    return t && s && volumeRequiresConversion(*t, *s);
}

std::expected<std::optional<std::string>, MLError> HFStoAPFSConverter::runConvertVolumeToAPFS(
    const MLDiskVolume& volume) {
    auto mountPath = volume.mountPath();
    if (!mountPath)
        return std::unexpected(
            MLError("Mirrorlark", ENOENT, "The volume is not mounted.", {{"Volume", displayName(volume)}}));
    log().debug("Executing convert_volume_to_apfs “" + *mountPath + "” with privilege");
    // The completion writes to these locals by reference, so it must not run after this method has
    // returned.
    std::optional<MLError> error;
    std::optional<std::string> output;
    bool finished = false;
    AuthTaskController::sharedTask().executeBashCommandWithPrivilege(
        "convert_volume_to_apfs", {*mountPath}, [&](std::optional<MLError> e, std::optional<std::string> out) {
            error = std::move(e);
            output = std::move(out);
            finished = true;
        });
    // The privileged command has ended (and its completion run) by the time it
    // returns. A refusal of the rights comes back as an error; a completion
    // with neither error nor output would be one too: nothing was converted.
    if (!finished || (!error && !output))
        error = MLError("Authorization", 126, "The request for administrator rights was refused.");
    if (error) return std::unexpected(*error);
    return output;
}

// The worker holds the progress only weakly: a caller who drops it stops the updates, not the
// conversion, and still gets the completion. The converter itself is not captured, so it may be a
// temporary. An empty list completes with no error and an empty output.
std::shared_ptr<ConversionProgress> HFStoAPFSConverter::convertVolumes(
    std::vector<std::shared_ptr<MLDiskVolume>> volumes, Completion completion) {
    auto progress = std::make_shared<ConversionProgress>(static_cast<std::int64_t>(volumes.size()));
    platform::dispatch::Queue::global().async(
        [volumes = std::move(volumes), completion = std::move(completion), weak = std::weak_ptr(progress)] {
            const auto main = platform::dispatch::Queue::main();
            std::string collected;
            std::optional<MLError> failure;
            for (const auto& volume : volumes) {
                if (!volume) continue;
                const std::string name = displayName(*volume);
                // Posted before the command starts, so that the name can show while the worker is
                // blocked.
                main.async([weak, name] {
                    if (auto p = weak.lock()) p->setLocalizedDescription(name);
                    log().debug("Converting " + name);
                });
                auto result = runConvertVolumeToAPFS(*volume);
                if (result) {
                    if (*result) {
                        collected += **result;
                        log().debug(**result);
                    }
                    main.async([weak] {
                        if (auto p = weak.lock()) p->addCompletedUnit();
                    });
                    continue;
                }
                const std::string text = "Failed to convert due to error: " + result.error().describe();
                std::printf("%s\n", text.c_str());
                std::fflush(stdout);
                log().error(text);
                log().error("Command output:\n" + collected);
                // Output ends with the failed command's log, if there is one, and then this
                // error's text with the underlying one in braces.
                failure = volumeError(*volume, result.error());
                // What the failed command printed says why (fsck's findings, say).
                if (auto printed = result.error().userInfo.find("CommandLog"); printed != result.error().userInfo.end())
                    collected += printed->second;
                collected += descriptionText(*failure);
                // Later volumes are left untouched. If the third of four fails, two units are
                // complete and fractionCompleted() stays at 2 / 4 = 0.5.
                break;
            }
            // Runs after success and failure alike; without a failure the error is empty and the
            // output holds what all the commands printed.
            main.async([completion, failure, collected] {
                if (completion) completion(failure, collected);
            });
        });
    return progress;
}
