#include "snapshots/SnapshotArchive.h"

#include <map>

namespace snapshots {

namespace plist = platform::plist;

namespace {

constexpr double kReferenceDateOffset = 978307200.0;  // 2001-01-01 in Unix time

MLError archiveError(const std::string& why) {
    return MLError("NSCocoaErrorDomain", 4864, "The data couldn’t be read because it isn’t in the correct format. (" + why + ")");
}

class Archiver {
public:
    Archiver() { objects_.push_back(plist::Value("$null")); }

    plist::UID add(const ReplyObject& o) {
        return std::visit(
            [&](const auto& v) -> plist::UID {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return plist::UID{0};
                } else if constexpr (std::is_same_v<T, std::vector<Snapshot>>) {
                    plist::Array items;
                    for (const auto& s : v) items.push_back(plist::Value(addSnapshot(s)));
                    return addObject("NSArray", {"NSArray", "NSObject"}, {{"NS.objects", plist::Value(items)}});
                } else if constexpr (std::is_same_v<T, Snapshot>) {
                    return addSnapshot(v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return addString(v);
                } else {
                    return addURL(v);
                }
            },
            o);
    }

    plist::Value finish(plist::UID root) {
        plist::Value archive;
        archive.set("$archiver", "NSKeyedArchiver");
        archive.set("$version", 100000);
        plist::Value top;
        top.set("root", root);
        archive.set("$top", top);
        archive.set("$objects", plist::Value(objects_));
        return archive;
    }

private:
    plist::UID push(plist::Value v) {
        objects_.push_back(std::move(v));
        return plist::UID{static_cast<uint64_t>(objects_.size() - 1)};
    }

    plist::UID classUID(const std::string& name, const std::vector<std::string>& chain) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        plist::Value c;
        c.set("$classname", name);
        plist::Array names;
        for (const auto& n : chain) names.push_back(plist::Value(n));
        c.set("$classes", plist::Value(names));
        plist::UID uid = push(c);
        classes_.emplace(name, uid);
        return uid;
    }

    plist::UID addObject(const std::string& cls, const std::vector<std::string>& chain,
                         std::vector<std::pair<std::string, plist::Value>> fields) {
        // The object's slot comes before its class, as archivers lay them out.
        plist::UID self = push(plist::Value());
        plist::Value o;
        o.set("$class", classUID(cls, chain));
        for (auto& [k, v] : fields) o.set(k, std::move(v));
        objects_[self.value] = std::move(o);
        return self;
    }

    plist::UID addString(const std::string& s) { return push(plist::Value(s)); }

    plist::UID addURL(const FileURL& url) {
        plist::UID text = addString(url.absoluteString());
        return addObject("NSURL", {"NSURL", "NSObject"}, {{"NS.base", plist::UID{0}}, {"NS.relative", text}});
    }

    plist::UID addDate(Snapshot::Date d) {
        double unix = std::chrono::duration<double>(d.time_since_epoch()).count();
        return addObject("NSDate", {"NSDate", "NSObject"}, {{"NS.time", plist::Value(unix - kReferenceDateOffset)}});
    }

    plist::UID addSnapshot(const Snapshot& s) {
        plist::UID self = push(plist::Value());
        plist::Value o;
        o.set("$class", classUID("Snapshot", {"Snapshot", "NSObject"}));
        o.set("name", addString(s.name()));
        o.set("date", addDate(s.created()));
        o.set("path", addURL(s.path()));
        o.set("size", plist::Value(static_cast<int64_t>(s.size())));
        objects_[self.value] = std::move(o);
        return self;
    }

    plist::Array objects_;
    std::map<std::string, plist::UID> classes_;
};

class Unarchiver {
public:
    Unarchiver(const plist::Array& objects, const ClassSet& admitted) : objects_(objects), admitted_(admitted) {}

    // The class name of an object, "NSString" for a plain text, "" for $null.
    std::expected<std::string, MLError> className(plist::UID uid) const {
        if (uid.value >= objects_.size()) return std::unexpected(archiveError("object out of range"));
        const plist::Value& o = objects_[uid.value];
        if (uid.value == 0) return std::string();
        if (o.isString()) return std::string("NSString");
        if (!o.isDict() || !o["$class"].isUID()) return std::unexpected(archiveError("object without a class"));
        uint64_t c = o["$class"].asUID().value;
        if (c >= objects_.size() || !objects_[c].isDict() || !objects_[c]["$classname"].isString())
            return std::unexpected(archiveError("bad class reference"));
        return objects_[c]["$classname"].asString();
    }

    std::expected<ReplyObject, MLError> decode(plist::UID uid, int depth = 0) {
        if (depth > 8) return std::unexpected(archiveError("archive nested too deeply"));
        auto cls = className(uid);
        if (!cls) return std::unexpected(cls.error());
        if (cls->empty()) return ReplyObject();
        if (!admitted_.contains(*cls))
            return std::unexpected(archiveError("value of class “" + *cls + "” is not allowed"));
        const plist::Value& o = objects_[uid.value];
        if (*cls == "NSString") return ReplyObject(o.asString());
        if (*cls == "NSURL") {
            auto url = urlAt(uid);
            if (!url) return std::unexpected(archiveError("bad URL"));
            return ReplyObject(*url);
        }
        if (*cls == "Snapshot") {
            auto s = snapshotAt(uid);
            if (!s) return ReplyObject();
            return ReplyObject(*s);
        }
        if (*cls == "NSArray" || *cls == "NSMutableArray") {
            const plist::Value& items = o["NS.objects"];
            if (!items.isArray()) return std::unexpected(archiveError("array without objects"));
            std::vector<Snapshot> list;
            for (const auto& item : items.asArray()) {
                if (!item.isUID()) return std::unexpected(archiveError("array element is no reference"));
                auto element = decode(item.asUID(), depth + 1);
                if (!element) return std::unexpected(element.error());
                if (!std::holds_alternative<Snapshot>(*element))
                    return std::unexpected(archiveError("array element is not a snapshot"));
                list.push_back(std::get<Snapshot>(*element));
            }
            return ReplyObject(std::move(list));
        }
        return std::unexpected(archiveError("class “" + *cls + "” cannot be decoded"));
    }

private:
    std::optional<std::string> stringAt(const plist::Value& ref) const {
        if (!ref.isUID()) return std::nullopt;
        auto cls = className(ref.asUID());
        if (!cls || *cls != "NSString") return std::nullopt;
        return objects_[ref.asUID().value].asString();
    }

    std::optional<FileURL> urlAt(plist::UID uid) const {
        auto cls = className(uid);
        if (!cls || *cls != "NSURL") return std::nullopt;
        const plist::Value& o = objects_[uid.value];
        auto text = stringAt(o["NS.relative"]);
        if (!text) return std::nullopt;
        return FileURL::fromString(*text);
    }

    std::optional<Snapshot::Date> dateAt(const plist::Value& ref) const {
        if (!ref.isUID()) return std::nullopt;
        auto cls = className(ref.asUID());
        if (!cls || *cls != "NSDate") return std::nullopt;
        const plist::Value& t = objects_[ref.asUID().value]["NS.time"];
        if (!t.isReal() && !t.isInteger()) return std::nullopt;
        double unix = t.asReal() + kReferenceDateOffset;
        return Snapshot::Date(std::chrono::duration_cast<Snapshot::Date::duration>(std::chrono::duration<double>(unix)));
    }

    std::optional<Snapshot> snapshotAt(plist::UID uid) const {
        const plist::Value& o = objects_[uid.value];
        auto name = stringAt(o["name"]);
        auto date = dateAt(o["date"]);
        std::optional<FileURL> path;
        if (o["path"].isUID()) path = urlAt(o["path"].asUID());
        if (!name || !date || !path) return std::nullopt;
        int64_t size = o["size"].isInteger() ? o["size"].asInt() : 0;
        return Snapshot(*name, *date, *path, size);
    }

    const plist::Array& objects_;
    ClassSet admitted_;
};

}  // namespace

plist::Value archiveObject(const ReplyObject& object) {
    Archiver a;
    plist::UID root = a.add(object);
    return a.finish(root);
}

std::expected<ReplyObject, MLError> unarchiveObject(const plist::Value& archive, const ClassSet& admitted) {
    if (!archive.isDict() || archive.getString("$archiver") != "NSKeyedArchiver")
        return std::unexpected(archiveError("not a keyed archive"));
    const plist::Value& objects = archive["$objects"];
    const plist::Value& root = archive["$top"]["root"];
    if (!objects.isArray() || objects.size() == 0 || !root.isUID())
        return std::unexpected(archiveError("archive without root"));
    ClassSet all = admitted;
    // A snapshot's own fields are always readable where a snapshot is.
    if (all.contains("Snapshot")) all.insert({"NSString", "NSDate", "NSURL"});
    Unarchiver u(objects.asArray(), all);
    return u.decode(root.asUID());
}

}  // namespace snapshots
