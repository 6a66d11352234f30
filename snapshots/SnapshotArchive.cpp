/*
 * Translates reply objects to keyed archives and back. Writing visits the variant and stores its
 * value under "root"; reading looks up the class name found there, checks it against the admitted
 * set and only then picks a decoder. Snapshots pass through a small adapter that knows their keys,
 * and URLs through a pair of helpers used both for a snapshot's path and for a URL that is itself
 * the root. Reading reports its failures as returned errors, including exceptions the unarchiver
 * throws.
 */
#include "snapshots/SnapshotArchive.h"

#include "platform/KeyedArchive.h"

namespace snapshots {

namespace plist = platform::plist;
using platform::KeyedArchiveException;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

namespace {

const std::vector<std::string>& urlClasses() {
    static const std::vector<std::string> c{"NSURL", "NSObject"};
    return c;
}

void encodeURL(KeyedArchiver& a, const ServiceURL& url, std::string_view key) {
    a.encodeObject(key, urlClasses(), [&](KeyedArchiver& u) {
        // UID 0 is the archive's null object: the URL has no base, and its whole text goes under
        // "NS.relative".
        u.encodeReference(plist::UID{0}, "NS.base");
        u.encodeString(url.absoluteString(), "NS.relative");
    });
}

// Answers nothing when the class is wrong, the text is missing or of another class, or ServiceURL
// can't parse it.
std::optional<ServiceURL> decodeURL(KeyedUnarchiver& u, std::string_view key) {
    if (u.classNameForKey(key) != "NSURL") return std::nullopt;
    auto text = u.decodeObject(key, [](KeyedUnarchiver& v) -> std::optional<std::string> {
        if (v.classNameForKey("NS.relative") != "NSString") return std::nullopt;
        return v.decodeString("NS.relative");
    });
    // Two layers are tested: the outer is empty when no object was decoded, the inner when the
    // callback above refused it.
    if (!text || !*text) return std::nullopt;
    return ServiceURL::fromString(**text);
}

// Archived under its plain class name, with the creation time under "date".
struct ArchivedSnapshot {
    // Borrowed, not owned; the snapshot must outlive the encoding call.
    const Snapshot* snapshot;

    // The object's own class comes first, then its ancestor. The first name is what
    // unarchiveObject compares, so the two must agree.
    static std::vector<std::string> archiveClassHierarchy() { return {"Snapshot", "NSObject"}; }

    void encodeWithCoder(KeyedArchiver& a) const {
        a.encodeString(snapshot->name(), "name");
        a.encodeDate(plist::Date::fromTimePoint(snapshot->created()), "date");
        encodeURL(a, snapshot->path(), "path");
        a.encodeInt64(snapshot->size(), "size");
    }

    // No object at all when a field is missing or of another class.
    static std::optional<Snapshot> initWithCoder(KeyedUnarchiver& u) {
        // Classes are checked before decoding, so a value of another type under these keys leads
        // to no object. The path gets the same check inside decodeURL.
        if (u.classNameForKey("name") != "NSString" || u.classNameForKey("date") != "NSDate") return std::nullopt;
        std::string name = u.decodeString("name");
        auto date = u.decodeDate("date");
        auto path = decodeURL(u, "path");
        if (!date || !path) return std::nullopt;
        return Snapshot(std::move(name), date->timePoint(), *path, u.decodeInt64("size"));
    }
};

MLError unreadable(const std::string& why) {
    return MLError("NSCocoaErrorDomain", 4864,
                   "The data couldn’t be read because it isn’t in the correct format. (" + why + ")");
}

}  // namespace

plist::Value archiveObject(const ReplyObject& object) {
    KeyedArchiver a;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // An empty reply object matches none of these branches, so nothing is encoded for it.
            if constexpr (std::is_same_v<T, std::vector<Snapshot>>) {
                // The wrappers point into the visited vector, which stays alive throughout the
                // call.
                std::vector<ArchivedSnapshot> items;
                for (const auto& s : v) items.push_back({&s});
                a.encodeArrayOfObjects(items, "root");
            } else if constexpr (std::is_same_v<T, Snapshot>) {
                a.encodeObject(ArchivedSnapshot{&v}, "root");
            } else if constexpr (std::is_same_v<T, std::string>) {
                a.encodeString(v, "root");
            } else if constexpr (std::is_same_v<T, ServiceURL>) {
                encodeURL(a, v, "root");
            }
        },
        object);
    return a.archive();
}

std::expected<ReplyObject, MLError> unarchiveObject(const plist::Value& archive, const ClassSet& admitted) {
    auto u = KeyedUnarchiver::fromArchive(archive);
    if (!u) return std::unexpected(u.error());
    try {
        std::string cls = u->classNameForKey("root");
        // No class name at the root means that the archive holds no object, which is a valid empty
        // reply and not an error.
        if (cls.empty()) return ReplyObject();
        // Refused here, before a decoder has run on the root object.
        if (!admitted.contains(cls)) return std::unexpected(unreadable("value of class “" + cls + "” is not allowed"));
        if (cls == "NSString") return ReplyObject(u->decodeString("root"));
        if (cls == "NSURL") {
            auto url = decodeURL(*u, "root");
            if (!url) return std::unexpected(unreadable("malformed URL"));
            return ReplyObject(*url);
        }
        if (cls == "Snapshot") {
            auto s = u->decodeObjectOfClass<ArchivedSnapshot>("root");
            // A single snapshot that can't be decoded gives an empty object, whereas the same
            // fault inside an array below is an error.
            if (!s || !*s) return ReplyObject();
            return ReplyObject(**s);
        }
        if (cls == "NSArray" || cls == "NSMutableArray") {
            // Admitting the array class doesn't admit its elements; Snapshot has to be in the set
            // as well.
            if (!admitted.contains("Snapshot")) return std::unexpected(unreadable("snapshots are not allowed"));
            std::vector<Snapshot> list;
            for (auto& s : u->decodeArrayOfObjectsOfClass<ArchivedSnapshot>("root")) {
                // A list never silently loses one of its snapshots.
                if (!s) return std::unexpected(unreadable("an element is no snapshot"));
                list.push_back(std::move(*s));
            }
            return ReplyObject(std::move(list));
        }
        // Reached by a class that the caller admits but for which there is no decoder above.
        return std::unexpected(unreadable("class “" + cls + "” cannot be decoded"));
    } catch (const KeyedArchiveException& e) {
        // Turns the unarchiver's exception into the same form of error as the other refusals, so
        // callers have one failure path.
        return std::unexpected(unreadable(e.reason()));
    }
}

}  // namespace snapshots
