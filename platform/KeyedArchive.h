#pragma once
// Keyed archives in the standard keyed-archiver property-list format:
//
//   { "$archiver" = "NSKeyedArchiver"; "$version" = 100000;
//     "$top" = { root = <UID 1>; };
//     "$objects" = ( "$null", { ...fields...; "$class" = <UID n>; }, ...,
//                    { "$classname" = X; "$classes" = ( X, NSObject ); } ); }
//
// Scalars (encodeInt/Bool/Double) sit inline in their object; strings, data,
// numbers given as values, dates (NS.time), arrays (NS.objects) and
// dictionaries (NS.keys/NS.objects) are objects of their own referenced by UID.
//
// A class that archives itself provides
//   static std::vector<std::string> archiveClassHierarchy();   // {"MLCronJob", "NSObject"}
//   void encodeWithCoder(platform::KeyedArchiver&) const;
// and, to be unarchived,
//   static R initWithCoder(platform::KeyedUnarchiver&);          // R: T, std::shared_ptr<T>, ...
//
//   std::string bytes = platform::KeyedArchiver::archivedDataWithRootObject(job);
//   auto job2 = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(bytes);
#include "platform/Plist.h"
#include "platform/base/MLError.h"
#include "platform/base/ScopeExit.h"

#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// A malformed archive or an object of the wrong class; carries the
// platform's exception name ("NSInvalidUnarchiveOperationException").
class KeyedArchiveException : public std::runtime_error {
public:
    explicit KeyedArchiveException(std::string reason, std::string name = "NSInvalidUnarchiveOperationException");
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

private:
    std::string name_, reason_;
};

template <class T>
concept KeyedArchivable = requires(const T& t, KeyedArchiver& a) {
    { T::archiveClassHierarchy() } -> std::convertible_to<std::vector<std::string>>;
    t.encodeWithCoder(a);
};

template <class T>
concept KeyedUnarchivable = requires(KeyedUnarchiver& u) {
    { T::archiveClassHierarchy() } -> std::convertible_to<std::vector<std::string>>;
    T::initWithCoder(u);
};

class KeyedArchiver {
public:
    KeyedArchiver();

    // Fields of the object being encoded (or of "$top" outside any object).
    void encodeInt(int64_t v, std::string_view key) { put(key, plist::Value(v)); }
    void encodeInt32(int32_t v, std::string_view key) { put(key, plist::Value(v)); }
    void encodeInt64(int64_t v, std::string_view key) { put(key, plist::Value(v)); }
    void encodeBool(bool v, std::string_view key) { put(key, plist::Value(v)); }
    void encodeDouble(double v, std::string_view key) { put(key, plist::Value(v)); }
    void encodeFloat(float v, std::string_view key) { put(key, plist::Value(double(v))); }
    // Objects: a string, data, a date (NSDate) and any property-list value
    // (numbers as NSNumber objects, arrays as NSArray, dictionaries as
    // NSDictionary; a None value is nil).
    void encodeString(std::string_view s, std::string_view key) { put(key, reference(plist::Value(s))); }
    void encodeData(const plist::Data& d, std::string_view key) { put(key, reference(plist::Value(d))); }
    void encodeDate(plist::Date d, std::string_view key) { put(key, reference(plist::Value(d))); }
    void encodeValue(const plist::Value& v, std::string_view key) { put(key, reference(v)); }
    // An object of a class of ours; `fields` encodes its fields.
    void encodeObject(std::string_view key, const std::vector<std::string>& classHierarchy,
                      const std::function<void(KeyedArchiver&)>& fields) {
        put(key, objectReference(classHierarchy, fields));
    }
    template <KeyedArchivable T>
    void encodeObject(const T& object, std::string_view key) {
        put(key, reference(object));
    }
    // An NSArray of objects of ours (elements, or pointers to them; null pointers are skipped).
    template <class Range>
    void encodeArrayOfObjects(const Range& objects, std::string_view key) {
        std::vector<plist::UID> refs;
        for (const auto& o : objects) {
            if constexpr (requires { *o; }) {
                if (o) refs.push_back(reference(*o));
            } else {
                refs.push_back(reference(o));
            }
        }
        put(key, arrayReference(refs));
    }

    // Building blocks: a reference to a new (or shared) object, then stored under a key.
    plist::UID reference(const plist::Value& v);
    template <KeyedArchivable T>
    plist::UID reference(const T& object) {
        return objectReference(T::archiveClassHierarchy(), [&](KeyedArchiver& a) { object.encodeWithCoder(a); });
    }
    plist::UID objectReference(const std::vector<std::string>& classHierarchy,
                               const std::function<void(KeyedArchiver&)>& fields);
    plist::UID arrayReference(const std::vector<plist::UID>& elements,
                              const std::vector<std::string>& classHierarchy = {"NSArray", "NSObject"});
    void encodeReference(plist::UID ref, std::string_view key) { put(key, ref); }

    // The archive as a property list / as bytes.
    plist::Value archive() const;
    std::string archivedData(plist::Format format = plist::Format::Binary) const;

    template <KeyedArchivable T>
    static std::string archivedDataWithRootObject(const T& root, plist::Format format = plist::Format::Binary) {
        KeyedArchiver a;
        a.encodeObject(root, "root");
        return a.archivedData(format);
    }
    static std::string archivedDataWithRootValue(const plist::Value& root,
                                                 plist::Format format = plist::Format::Binary);

private:
    void put(std::string_view key, plist::Value v);
    plist::UID classReference(const std::vector<std::string>& classHierarchy);
    plist::UID add(plist::Value v);

    plist::Array objects_;
    plist::Dict top_;
    std::vector<size_t> scope_;  // indices of the objects being encoded
    std::map<std::string, uint64_t> strings_;
    std::map<std::string, uint64_t> classes_;
};

class KeyedUnarchiver {
public:
    // Checks the frame ($archiver, $version, $top, $objects) and reads from "$top".
    static std::expected<KeyedUnarchiver, MLError> fromData(std::string_view bytes);
    static std::expected<KeyedUnarchiver, MLError> fromArchive(plist::Value archive);

    // Fields of the object being decoded (or of "$top"). Absent keys give 0,
    // false, "", nothing.
    bool containsValueForKey(std::string_view key) const;
    int64_t decodeInt(std::string_view key) const { return decodeInt64(key); }
    int32_t decodeInt32(std::string_view key) const { return static_cast<int32_t>(decodeInt64(key)); }
    int64_t decodeInt64(std::string_view key) const;
    bool decodeBool(std::string_view key) const;
    double decodeDouble(std::string_view key) const;
    float decodeFloat(std::string_view key) const { return static_cast<float>(decodeDouble(key)); }
    std::string decodeString(std::string_view key) const;
    std::optional<plist::Data> decodeData(std::string_view key) const;
    std::optional<plist::Date> decodeDate(std::string_view key) const;
    // A property-list object graph (strings, numbers, data, dates, arrays,
    // sets, dictionaries) as a value; None when absent or nil. Throws
    // KeyedArchiveException for objects of other classes.
    plist::Value decodeValue(std::string_view key) const;
    // "$classname" of the object under key ("" when none, "NSString" etc. for plain values).
    std::string classNameForKey(std::string_view key) const;

    // Runs `init` inside the object under key; nothing when absent or nil.
    template <class F>
    auto decodeObject(std::string_view key, F&& init) -> std::optional<std::invoke_result_t<F&, KeyedUnarchiver&>> {
        auto ref = objectIndexForKey(key);
        if (!ref) return std::nullopt;
        return decodeObjectAt(*ref, init);
    }
    // The object under key, which must be of class T (or a subclass).
    template <KeyedUnarchivable T>
    auto decodeObjectOfClass(std::string_view key) {
        auto ref = objectIndexForKey(key);
        using R = decltype(T::initWithCoder(std::declval<KeyedUnarchiver&>()));
        if (!ref) return std::optional<R>();
        requireClass(*ref, T::archiveClassHierarchy().front(), key);
        return decodeObjectAt(*ref, [](KeyedUnarchiver& u) { return T::initWithCoder(u); });
    }
    // The elements of the NSArray (or NSSet) under key, each of class T.
    template <KeyedUnarchivable T>
    auto decodeArrayOfObjectsOfClass(std::string_view key) {
        using R = decltype(T::initWithCoder(std::declval<KeyedUnarchiver&>()));
        std::vector<R> out;
        for (uint64_t ref : arrayElementsForKey(key)) {
            if (ref == 0) continue;
            requireClass(ref, T::archiveClassHierarchy().front(), key);
            out.push_back(*decodeObjectAt(ref, [](KeyedUnarchiver& u) { return T::initWithCoder(u); }));
        }
        return out;
    }

    template <KeyedUnarchivable T>
    static auto unarchivedObjectOfClass(std::string_view bytes, std::string_view key = "root")
        -> std::expected<decltype(T::initWithCoder(std::declval<KeyedUnarchiver&>())), MLError> {
        auto u = fromData(bytes);
        if (!u) return std::unexpected(u.error());
        try {
            auto r = u->template decodeObjectOfClass<T>(key);
            if (!r) return std::unexpected(MLError("NSCocoaErrorDomain", 4864, "The archive holds no root object."));
            return std::move(*r);
        } catch (const KeyedArchiveException& e) {
            return std::unexpected(MLError("NSCocoaErrorDomain", 4864, e.reason()));
        }
    }
    static std::expected<plist::Value, MLError> unarchivedRootValue(std::string_view bytes,
                                                                    std::string_view key = "root");

    // The archive's objects and the current scope, for inspection.
    const plist::Array& objects() const { return objects_; }

private:
    KeyedUnarchiver() = default;

    const plist::Dict& scopeDict() const;
    const plist::Value* field(std::string_view key) const;
    // The value a field stands for: the referenced object, or the field itself.
    const plist::Value* resolved(std::string_view key) const;
    const plist::Value& object(uint64_t index) const;
    std::optional<uint64_t> objectIndexForKey(std::string_view key) const;
    std::vector<uint64_t> arrayElementsForKey(std::string_view key) const;
    std::vector<std::string> classesOf(uint64_t index) const;
    void requireClass(uint64_t index, const std::string& className, std::string_view key) const;
    plist::Value valueOf(uint64_t index, int depth) const;

    template <class F>
    auto decodeObjectAt(uint64_t index, F&& init) -> std::optional<std::invoke_result_t<F&, KeyedUnarchiver&>> {
        if (!object(index).isDict()) throw KeyedArchiveException("reference to an object that is not a keyed object");
        for (uint64_t open : scope_)
            if (open == index) throw KeyedArchiveException("archive refers to an object inside itself");
        if (scope_.size() > 256) throw KeyedArchiveException("archive nests objects too deeply");
        scope_.push_back(index);
        ScopeExit pop([this] { scope_.pop_back(); });
        return init(*this);
    }

    plist::Array objects_;
    plist::Dict top_;
    std::vector<uint64_t> scope_;
};

}  // namespace platform
