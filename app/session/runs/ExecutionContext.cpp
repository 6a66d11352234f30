/*
 * Fills the placeholders in a command's text with facts about the source and target volumes of one
 * run. Each resolveSymbolsWithTokens() call resolves both references again, stores the volumes in
 * source_ and target_, and looks up every placeholder name in a table of resolver functions. The
 * table is built once, on first use, and its functions read the two stored volumes when they are
 * called. A new device name or mount point therefore shows up in the next command without
 * rebuilding anything.
 */
#include "app/session/runs/ExecutionContext.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/Log.h"
#include "foundation/URLResourceValues.h"

namespace {

const Log& contextLog() {
    static const Log log = LogFactory::utility("ExecutionContext");
    return log;
}

// A missing volume and a volume without a device name give the same empty result, so related
// volumes that may not exist can be passed straight in.
std::optional<std::string> bsdNameOf(const MLDiskVolume::Ptr& v) { return v ? v->bsdName() : std::nullopt; }

std::optional<std::string> mountPathOf(const MLDiskVolume::Ptr& v) { return v ? v->mountPath() : std::nullopt; }

}  // namespace

std::shared_ptr<ExecutionContext> ExecutionContext::initWithSettings(
    const std::shared_ptr<MLSessionSettings>& settings) {
    std::optional<MLVolumeReference> source, target;
    if (settings) {
        source = settings->sourceVolumeReference();
        target = settings->targetVolumeReference();
    }
    // Both references must exist, and null settings fail in the same way. Only the references are
    // checked; whether they lead to volumes is found out at each resolution.
    if (!source || !target) {
        contextLog().error("Invalid context - unable to determine source and target volume references");
        return nullptr;
    }
    return std::make_shared<ExecutionContext>(*source, *target, settings);
}

void ExecutionContext::installAsFactory() {
    PlaceholderResolver::setFactory(
        [](const std::shared_ptr<MLSessionSettings>& settings) -> std::shared_ptr<PlaceholderResolver> {
            // A null context is passed on as a null resolver, so whoever asks the factory has to
            // expect one.
            return initWithSettings(settings);
        });
}

ExecutionContext::ExecutionContext(MLVolumeReference sourceRef, MLVolumeReference targetRef,
                                   std::shared_ptr<MLSessionSettings> settings)
    : sourceRef_(std::move(sourceRef)), targetRef_(std::move(targetRef)), settings_(std::move(settings)) {}

std::string ExecutionContext::description() const {
    return "Execution context - source: " + sourceRef_.description() + ", target: " + targetRef_.description();
}

// Logs the message and wraps it in an error of the type the callers return, so they can write
// "return fail(...)".
std::expected<std::string, MLError> ExecutionContext::fail(const std::string& message) {
    contextLog().error(message);
    return std::unexpected(MLError("ExecutionContext", 1, message));
}

// The source has to resolve, but the target may be missing, for instance an image that a later
// command attaches. Placeholders that need the target's volume then fail one by one, and commands
// that do not use them still go through.
std::expected<std::string, MLError> ExecutionContext::resolveSymbolsWithTokens(const std::vector<Token>& tokens) {
    const bool logCommands = MLAppSettings::sharedSettings().logCommands();
    MLDiskVolume::Ptr source = sourceRef_.resolve();
    if (!source) {
        std::string message = "Error resolving source volume for " + sourceRef_.description() + " ";
        // At this point source_ and target_ still hold the volumes of the previous successful
        // call, and those are what the debug description shows.
        if (logCommands) message += " - " + debugDescription();
        return fail(message);
    }
    source_ = source;
    target_ = targetRef_.resolve();
    // Comes after both volumes have been stored, so a call without tokens still brings source()
    // and target() up to date.
    if (tokens.empty()) return std::string();
    const auto& resolvers = symbolResolvers();
    return fillPlaceholders(tokens, [&](const std::string& name) -> std::expected<std::string, MLError> {
        const Resolver* resolver = nullptr;
        for (const auto& [n, r] : resolvers)
            if (n == name) resolver = &r;
        // An unknown name and a known name without a value give different messages: this one
        // points to the text of the placeholder, the one below to the state of the volume.
        if (!resolver) {
            std::string message = "Error identifying Resolver - Invalid symbol " + name + " ";
            if (logCommands) message += " - " + debugDescription();
            return fail(message);
        }
        auto value = (*resolver)();
        // Only an absent value is an error. An empty string counts as a value, as for a role
        // volume that does not exist.
        if (!value) return fail("Could not resolve symbol " + name + " - value is nil");
        return *value;
    });
}

// Calls every resolver on the stored volumes and resolves no reference itself, so it can be used
// while reporting a failed resolution. Absent values appear as empty text.
std::string ExecutionContext::debugDescription() {
    std::string d = "- source reference: " + sourceRef_.description();
    d += "\n- target reference: " + targetRef_.description();
    d += "\n+ source: " + (source_ ? source_->description() : std::string());
    d += "\n+ target: " + (target_ ? target_->description() : std::string());
    d += "\n";
    for (const auto& [name, resolver] : symbolResolvers()) d += "> " + name + " => " + resolver().value_or("") + "\n";
    return d;
}

const std::vector<std::pair<std::string, ExecutionContext::Resolver>>& ExecutionContext::symbolResolvers() {
    // An empty table means not built yet. It is not changed after it is built, so the returned
    // reference stays valid for the lifetime of the object.
    if (symbolResolvers_.empty()) buildResolvers();
    return symbolResolvers_;
}

// The functions stored here capture this object, so a copy made after the table is built would go
// on reading the first object's volumes. They must not be called once the object is gone.
void ExecutionContext::buildResolvers() {
    for (const bool isSource : {true, false}) {
        const std::string prefix = isSource ? "source." : "target.";
        // The volume as last resolved, read when the resolver runs.
        auto volume = [this, isSource]() -> const MLDiskVolume::Ptr& { return isSource ? source_ : target_; };
        // Joins prefix and member, so "name" in the first pass becomes "source.name". The
        // functions hold their own copy of the volume accessor, which lets them outlive the loop.
        auto add = [&](const std::string& member, Resolver r) {
            symbolResolvers_.emplace_back(prefix + member, std::move(r));
        };
        // Tries the volume name, then the media name, then settles for an empty word. Resolution
        // fails here only when there is no volume.
        add("name", [volume]() -> std::optional<std::string> {
            const auto& v = volume();
            if (!v) return std::nullopt;
            if (auto n = v->volumeName()) return n;
            if (auto n = v->mediaName()) return n;
            return std::string();
        });
        // The name is looked up through the mount path, so a volume that is not mounted has none.
        add("volumeLocalizedName", [volume]() -> std::optional<std::string> {
            const auto& v = volume();
            if (!v) return std::nullopt;
            auto mp = v->mountPath();
            if (!mp) return std::nullopt;
            return stringResourceValue(FileURL::directory(*mp), URLResourceKey::volumeLocalizedName);
        });
        add("bsdName", [volume] { return bsdNameOf(volume()); });
        add("mountPath", [volume] { return mountPathOf(volume()); });
        add("volumeUUID", [volume]() -> std::optional<std::string> {
            return volume() ? volume()->volumeUUIDString() : std::nullopt;
        });
        // A partition "sda1" whose parent is "sda" gives "sda". A volume without a parent is taken
        // as the whole device and gives its own name.
        add("wholeDevice", [volume]() -> std::optional<std::string> {
            const auto& v = volume();
            if (!v) return std::nullopt;
            if (auto parent = v->parent()) return parent->bsdName();
            return v->bsdName();
        });
        add("volumeFileSystemKind",
            [volume]() -> std::optional<std::string> { return volume() ? volume()->volumeKind() : std::nullopt; });
        // Answers "false" for a missing volume too, so this placeholder always has a value.
        add("isAPFSVolumeGroup", [volume]() -> std::optional<std::string> {
            return volume() && volume()->volumeGroupUUID() ? "true" : "false";
        });
        add("systemVolume.bsdName", [volume] { return volume() ? bsdNameOf(volume()->systemVolume()) : std::nullopt; });
        add("systemVolume.mountPath",
            [volume] { return volume() ? mountPathOf(volume()->systemVolume()) : std::nullopt; });
        add("dataVolume.bsdName", [volume]() -> std::optional<std::string> {
            const auto& v = volume();
            if (!v) return std::nullopt;
            auto data = v->dataVolume();
            // A volume without a separate data volume counts as its own. The system volume members
            // above have no such fallback and stay without a value.
            return bsdNameOf(data ? data : v);
        });
        add("dataVolume.mountPath", [volume]() -> std::optional<std::string> {
            const auto& v = volume();
            if (!v) return std::nullopt;
            auto data = v->dataVolume();
            return mountPathOf(data ? data : v);
        });
        // The three role volumes differ only in the getter, which is passed as a member pointer. A
        // missing volume is treated like a missing role.
        auto roleName = [volume](MLDiskVolume::Ptr (MLDiskVolume::*role)() const) {
            return [volume, role]() -> std::optional<std::string> {
                const auto& v = volume();
                MLDiskVolume::Ptr r = v ? ((*v).*role)() : nullptr;
                // A group without that role volume gives an empty word.
                return bsdNameOf(r).value_or("");
            };
        };
        add("prebootVolume.bsdName", roleName(&MLDiskVolume::prebootVolume));
        add("recoveryVolume.bsdName", roleName(&MLDiskVolume::recoveryVolume));
        add("virtualMemoryVolume.bsdName", roleName(&MLDiskVolume::virtualMemoryVolume));
        // The members below exist for one side only, so "target.dataVolume.volumeUsedCapacity" or
        // "source.imagePath" is reported as an invalid symbol.
        if (isSource) {
            add("systemVolume.volumeUsedCapacity", [volume]() -> std::optional<std::string> {
                const auto& v = volume();
                if (!v) return std::nullopt;
                // When a system snapshot is mounted, its used capacity is taken in place of the
                // volume's own.
                auto snapshot = v->mountedSystemSnapshotVolume();
                auto used = (snapshot ? snapshot : v)->volumeUsedCapacity();
                return used ? std::optional<std::string>(std::to_string(*used)) : std::nullopt;
            });
            add("dataVolume.volumeUsedCapacity", [volume]() -> std::optional<std::string> {
                const auto& v = volume();
                auto data = v ? v->dataVolume() : nullptr;
                // Unlike dataVolume.bsdName this does not fall back to the volume itself: without
                // a data volume there is no value and resolution fails.
                auto used = data ? data->volumeUsedCapacity() : std::nullopt;
                return used ? std::optional<std::string>(std::to_string(*used)) : std::nullopt;
            });
        } else {
            add("imagePath", [this, volume]() -> std::optional<std::string> {
                const auto& v = volume();
                std::optional<FileURL> image = v ? v->imagePath() : std::nullopt;
                // Before the image is attached there may be no volume to ask, so the path comes
                // from the target reference when that one names an image.
                if (!image && targetRef_.volumeRef().kind == VolumeReference::Kind::image)
                    image = targetRef_.volumeRef().url;
                if (!image) return std::nullopt;
                return image->fileSystemPath();
            });
            add("update_dyld_shared_cache", [volume]() -> std::optional<std::string> {
                const auto& v = volume();
                auto mp = v ? v->mountPath() : std::nullopt;
                if (!mp) return std::nullopt;
                // Only joins text: a target mounted at /mnt/t gives
                // /mnt/t/usr/bin/update_dyld_shared_cache_root_mode. Whether that file exists is
                // not checked.
                return *mp + "/usr/bin/" + "update_dyld_shared_cache_root_mode";
            });
        }
    }
}
