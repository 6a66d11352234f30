/*
 * Writes and reads keyed archives: property lists in which a flat $objects table holds the
 * objects, linked by UID index, and $top holds the named entry points. Index 0 stands for null
 * throughout. KeyedArchiver flattens values into the table and writes fields into the innermost
 * open scope, or into $top when none is open; archive() then wraps both. KeyedUnarchiver checks
 * the outer layout first, then looks keys up in its current scope and rebuilds nested values
 * through valueOf(), checking references as it follows them. Malformed content raises
 * KeyedArchiveException, which unarchivedRootValue() turns into an MLError.
 */
#include "platform/KeyedArchive.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform {

using plist::Array;
using plist::Dict;
using plist::Type;
using plist::UID;
using plist::Value;

// The base class is initialised first, so the message is built from name and reason before either
// is moved from.
KeyedArchiveException::KeyedArchiveException(std::string reason, std::string name)
    : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

namespace {
constexpr const char* kArchiver = "NSKeyedArchiver";
constexpr int64_t kVersion = 100000;
}  // namespace

// ---- Archiver

KeyedArchiver::KeyedArchiver() { objects_.push_back(Value("$null")); }

// Entries are only ever appended, so an index stays valid for the archiver's life. The first one
// added gets 1, after the null entry. Callers keep the index and look the entry up again after
// further adds, rather than hold a reference into the table.
UID KeyedArchiver::add(Value v) {
    objects_.push_back(std::move(v));
    return UID{objects_.size() - 1};
}

// Scopes are stored as table indexes, so adding objects while one is open does not disturb where
// its fields go.
void KeyedArchiver::put(std::string_view key, Value v) {
    if (scope_.empty())
        top_.set(std::string(key), std::move(v));
    else
        objects_[scope_.back()].asDict().set(std::string(key), std::move(v));
}

UID KeyedArchiver::classReference(const std::vector<std::string>& hierarchy) {
    // The hierarchy runs from the most specific class to the root and must not be empty. The cache
    // is keyed by the first name alone, so a class gets one table entry and keeps the chain it was
    // first given.
    const std::string& name = hierarchy.front();
    auto it = classes_.find(name);
    if (it != classes_.end()) return UID{it->second};
    Array chain;
    for (const auto& c : hierarchy) chain.push_back(c);
    Dict d;
    d.set("$classes", std::move(chain));
    d.set("$classname", name);
    UID u = add(std::move(d));
    classes_[name] = u.value;
    return u;
}

// Reserves the object's slot, then opens it as the scope so that whatever fields() puts lands in
// it. In a fresh archiver, an object whose fields add one new string through reference() takes
// index 1, the string 2 and the class entry 3.
UID KeyedArchiver::objectReference(const std::vector<std::string>& hierarchy,
                                   const std::function<void(KeyedArchiver&)>& fields) {
    if (hierarchy.empty())
        throw KeyedArchiveException("an archived object needs a class", "NSInvalidArgumentException");
    // The object's own index comes before those of the objects it refers to.
    UID self = add(Dict{});
    scope_.push_back(self.value);
    try {
        fields(*this);
    } catch (...) {
        // The scope must be closed on failure too, or later fields would be written into this
        // object instead of its parent.
        scope_.pop_back();
        throw;
    }
    scope_.pop_back();
    UID cls = classReference(hierarchy);
    objects_[self.value].asDict().set("$class", cls);
    return self;
}

// The elements must already be in this archiver's table; their indexes are stored as given, in
// order and without a range check.
UID KeyedArchiver::arrayReference(const std::vector<UID>& elements, const std::vector<std::string>& hierarchy) {
    Array refs;
    for (UID e : elements) refs.push_back(e);
    UID self = add(Dict{});
    objects_[self.value].asDict().set("NS.objects", std::move(refs));
    UID cls = classReference(hierarchy);
    objects_[self.value].asDict().set("$class", cls);
    return self;
}

// Flattens a value recursively and returns its index. Only strings and class entries are shared;
// other values get a new entry each time. In a fresh archiver, ["a", "a", 1, 1] puts the array at
// 1, "a" at 2, the numbers at 3 and 4 and the class at 5, with NS.objects holding 2, 2, 3, 4.
UID KeyedArchiver::reference(const Value& v) {
    switch (v.type()) {
        case Type::None:
            return UID{0};
        case Type::String: {
            auto it = strings_.find(v.asString());
            if (it != strings_.end()) return UID{it->second};
            UID u = add(v);
            strings_[v.asString()] = u.value;
            return u;
        }
        case Type::Integer:
        case Type::Real:
        case Type::Bool:
        case Type::Data:
            return add(v);
        case Type::UID:
            // A UID means something only as an index into one particular table, so it cannot be
            // stored as a value of its own.
            throw KeyedArchiveException("a UID is not an archivable value", "NSInvalidArgumentException");
        case Type::Date: {
            UID self = add(Dict{});
            objects_[self.value].asDict().set("NS.time", v.asDate().sinceReferenceDate);
            UID cls = classReference({"NSDate", "NSObject"});
            objects_[self.value].asDict().set("$class", cls);
            return self;
        }
        case Type::Array: {
            std::vector<UID> refs;
            UID self = add(Dict{});
            // Empty elements are left out, so the archived array can be shorter than the source
            // and later elements move up.
            for (const auto& e : v.asArray())
                if (!e.isNone()) refs.push_back(reference(e));
            Array list;
            for (UID r : refs) list.push_back(r);
            Dict& d = objects_[self.value].asDict();
            d.set("NS.objects", std::move(list));
            UID cls = classReference({"NSArray", "NSObject"});
            objects_[self.value].asDict().set("$class", cls);
            return self;
        }
        case Type::Dict: {
            UID self = add(Dict{});
            Array keys, values;
            for (const auto& e : v.asDict()) {
                // Key and value are skipped together, which keeps NS.keys and NS.objects the same
                // length, as valueOf() requires when it pairs them by position.
                if (e.value.isNone()) continue;
                // Keys go through the same string cache as values, so a key repeated across many
                // dictionaries is stored once.
                keys.push_back(reference(Value(e.key)));
                values.push_back(reference(e.value));
            }
            Dict& d = objects_[self.value].asDict();
            d.set("NS.keys", std::move(keys));
            d.set("NS.objects", std::move(values));
            UID cls = classReference({"NSDictionary", "NSObject"});
            objects_[self.value].asDict().set("$class", cls);
            return self;
        }
    }
    return UID{0};
}

// Leaves the archiver unchanged, so more can be encoded afterwards and a fuller archive taken
// later.
Value KeyedArchiver::archive() const {
    Dict d;
    d.set("$version", kVersion);
    d.set("$archiver", kArchiver);
    d.set("$top", top_);
    d.set("$objects", objects_);
    return d;
}

std::string KeyedArchiver::archivedData(plist::Format format) const { return plist::serialize(archive(), format); }

std::string KeyedArchiver::archivedDataWithRootValue(const Value& root, plist::Format format) {
    KeyedArchiver a;
    a.encodeValue(root, "root");
    return a.archivedData(format);
}

// ---- Unarchiver

std::expected<KeyedUnarchiver, MLError> KeyedUnarchiver::fromData(std::string_view bytes) {
    auto v = plist::parse(bytes);
    if (!v) return std::unexpected(MLError("NSCocoaErrorDomain", 4864, "The archive is not a property list."));
    return fromArchive(std::move(*v));
}

// Checks only the outer layout; references and object contents are checked when they are decoded.
// The version has to be an integer equal to kVersion.
std::expected<KeyedUnarchiver, MLError> KeyedUnarchiver::fromArchive(Value archive) {
    auto bad = [](std::string why) {
        return std::unexpected(MLError("NSCocoaErrorDomain", 4864, "The archive is not a keyed archive: " + why));
    };
    if (!archive.isDict()) return bad("not a dictionary");
    if (archive["$archiver"].asString() != kArchiver) return bad("no $archiver");
    if (!archive["$version"].isInteger() || archive["$version"].asInt() != kVersion) return bad("unknown $version");
    if (!archive["$top"].isDict()) return bad("no $top");
    if (!archive["$objects"].isArray() || archive["$objects"].size() == 0) return bad("no $objects");
    KeyedUnarchiver u;
    // The checks above guarantee that both keys exist with the right types, so the results of
    // find() can be dereferenced. The contents are moved out, as archive is this function's own
    // copy.
    u.objects_ = std::move(archive.asDict().find("$objects")->asArray());
    u.top_ = std::move(archive.asDict().find("$top")->asDict());
    return u;
}

const Value& KeyedUnarchiver::object(uint64_t index) const {
    // Indexes come from the archive's data, so each lookup through here is bounded: with 3
    // objects, 0 to 2 pass and 3 throws.
    if (index >= objects_.size())
        throw KeyedArchiveException(
            fmt::format("reference {} lies outside the archive's {} objects", index, objects_.size()));
    return objects_[index];
}

// Each index in scope_ must name a dictionary entry, since it is read with asDict().
const Dict& KeyedUnarchiver::scopeDict() const { return scope_.empty() ? top_ : objects_[scope_.back()].asDict(); }

const Value* KeyedUnarchiver::field(std::string_view key) const { return scopeDict().find(key); }

// Follows at most one reference. A missing key and a reference to index 0 both give nullptr, while
// an inline value is returned as it stands. The pointer leads into this unarchiver's own storage
// and must not outlive it.
const Value* KeyedUnarchiver::resolved(std::string_view key) const {
    const Value* f = field(key);
    if (!f) return nullptr;
    if (f->isUID()) {
        uint64_t i = f->asUID().value;
        if (i == 0) return nullptr;
        return &object(i);
    }
    return f;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return field(key) != nullptr; }

// Accepts a number stored inline or behind a reference. Missing, null and non-numeric values all
// give 0 instead of throwing, and decodeBool() and decodeDouble() follow the same pattern;
// containsValueForKey() tells a missing key from a stored zero.
int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
    const Value* v = resolved(key);
    return v && v->isNumber() ? v->asInt() : 0;
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const {
    const Value* v = resolved(key);
    return v && v->isNumber() ? v->asBool() : false;
}

double KeyedUnarchiver::decodeDouble(std::string_view key) const {
    const Value* v = resolved(key);
    return v && v->isNumber() ? v->asReal() : 0.0;
}

// Going through valueOf() lets both a plain string entry and an NSString object decode. A missing
// or null value gives an empty string, but an inline value or another type throws.
std::string KeyedUnarchiver::decodeString(std::string_view key) const {
    auto i = objectIndexForKey(key);
    if (!i) return {};
    Value v = valueOf(*i, 0);
    if (!v.isString()) throw KeyedArchiveException(fmt::format("value for key '{}' is not a string", key));
    return v.asString();
}

// nullopt means missing or null; a value of the wrong type throws, so callers can tell absence
// from bad data. decodeDate() works the same way.
std::optional<plist::Data> KeyedUnarchiver::decodeData(std::string_view key) const {
    auto i = objectIndexForKey(key);
    if (!i) return std::nullopt;
    Value v = valueOf(*i, 0);
    if (!v.isData()) throw KeyedArchiveException(fmt::format("value for key '{}' is not data", key));
    return v.asData();
}

std::optional<plist::Date> KeyedUnarchiver::decodeDate(std::string_view key) const {
    auto i = objectIndexForKey(key);
    if (!i) return std::nullopt;
    Value v = valueOf(*i, 0);
    if (!v.isDate()) throw KeyedArchiveException(fmt::format("value for key '{}' is not a date", key));
    return v.asDate();
}

// Does not throw for a missing key: that, a null reference and an inline container all give an
// empty Value. Errors inside a referenced object still throw.
Value KeyedUnarchiver::decodeValue(std::string_view key) const {
    const Value* f = field(key);
    if (!f) return Value();
    if (!f->isUID()) return f->isDict() || f->isArray() ? Value() : *f;  // an inline scalar
    return valueOf(f->asUID().value, 0);
}

std::optional<uint64_t> KeyedUnarchiver::objectIndexForKey(std::string_view key) const {
    const Value* f = field(key);
    if (!f) return std::nullopt;
    if (!f->isUID()) throw KeyedArchiveException(fmt::format("value for key '{}' is not an object reference", key));
    uint64_t i = f->asUID().value;
    // The range check comes before the null test and its result is unused; it throws here so that
    // callers can rely on the index they get.
    object(i);  // range check
    if (i == 0) return std::nullopt;
    return i;
}

// Scalar entries sit in the table without a $class, so their class names are supplied here.
// Dictionary entries name theirs through $class; without that reference the result is empty, which
// valueOf() treats as an error.
std::vector<std::string> KeyedUnarchiver::classesOf(uint64_t index) const {
    const Value& o = object(index);
    switch (o.type()) {
        case Type::String:
            return {"NSString", "NSObject"};
        case Type::Integer:
        case Type::Real:
        case Type::Bool:
            return {"NSNumber", "NSValue", "NSObject"};
        case Type::Data:
            return {"NSData", "NSObject"};
        case Type::Dict:
            break;
        default:
            return {};
    }
    const Value& cref = o["$class"];
    if (!cref.isUID()) return {};
    const Value& cls = object(cref.asUID().value);
    std::vector<std::string> out;
    if (cls["$classes"].isArray())
        for (const auto& c : cls["$classes"].asArray())
            if (c.isString()) out.push_back(c.asString());
    std::string name = cls["$classname"].asString();
    // Puts the object's own class in front when the chain omits it, because callers report front()
    // as its class. A $classname of "Foo" with $classes ["NSObject"] gives Foo, NSObject.
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.insert(out.begin(), name);
    return out;
}

std::string KeyedUnarchiver::classNameForKey(std::string_view key) const {
    auto i = objectIndexForKey(key);
    if (!i) return {};
    auto c = classesOf(*i);
    return c.empty() ? std::string() : c.front();
}

void KeyedUnarchiver::requireClass(uint64_t index, const std::string& className, std::string_view key) const {
    auto c = classesOf(index);
    // A match anywhere in the chain is enough, so subclasses pass: an object with the chain
    // NSMutableArray, NSArray, NSObject satisfies "NSArray".
    if (std::find(c.begin(), c.end(), className) == c.end())
        throw KeyedArchiveException(fmt::format("value for key '{}' was of unexpected class '{}' (expected '{}')", key,
                                                c.empty() ? std::string("?") : c.front(), className));
}

// Returns the elements' indexes without decoding them, so callers can treat each as an object of
// its own. A null element stays in the list as 0, and a missing or null array gives an empty list.
std::vector<uint64_t> KeyedUnarchiver::arrayElementsForKey(std::string_view key) const {
    std::vector<uint64_t> out;
    auto i = objectIndexForKey(key);
    if (!i) return out;
    const Value& list = object(*i)["NS.objects"];
    if (!list.isArray()) throw KeyedArchiveException(fmt::format("value for key '{}' is not an array", key));
    for (const auto& e : list.asArray()) {
        if (!e.isUID()) throw KeyedArchiveException("array element is not an object reference");
        object(e.asUID().value);
        out.push_back(e.asUID().value);
    }
    return out;
}

Value KeyedUnarchiver::valueOf(uint64_t index, int depth) const {
    if (index == 0) return Value();
    // The table may contain cycles, such as an array that lists itself, and this limit ends them.
    // Callers start at depth 0 and each nested element adds one, so depth 256 still decodes and
    // 257 throws.
    if (depth > 256) throw KeyedArchiveException("archive nests objects too deeply");
    const Value& o = object(index);
    if (!o.isDict()) {
        // Scalars stand directly in the table, but collections must be dictionary entries with a
        // class, so a bare array or UID is refused.
        if (o.isArray() || o.isUID()) throw KeyedArchiveException("malformed object in archive");
        return o;
    }
    auto classes = classesOf(index);
    if (classes.empty()) throw KeyedArchiveException(fmt::format("object {} has no class", index));
    // Tests the whole chain, so a mutable variant decodes as its base class as long as the chain
    // lists that base.
    auto is = [&](const char* name) { return std::find(classes.begin(), classes.end(), name) != classes.end(); };
    auto element = [&](const Value& ref) {
        if (!ref.isUID()) throw KeyedArchiveException("collection element is not an object reference");
        return valueOf(ref.asUID().value, depth + 1);
    };
    if (is("NSDate")) {
        if (!o["NS.time"].isNumber()) throw KeyedArchiveException("date without NS.time");
        return plist::Date{o["NS.time"].asReal()};
    }
    if (is("NSString")) {
        // The text may be inline, behind a reference or held as raw bytes, tried in that order.
        // Bytes are copied unchanged.
        const Value& s = o["NS.string"];
        if (s.isString()) return s;
        if (s.isUID()) return element(s);
        if (o["NS.bytes"].isData()) {
            const auto& b = o["NS.bytes"].asData();
            return std::string(b.begin(), b.end());
        }
        throw KeyedArchiveException("string object without text");
    }
    if (is("NSData")) {
        // NS.data wins when both keys are present; NS.bytes is read only in its absence.
        const Value& d = o["NS.data"].isNone() ? o["NS.bytes"] : o["NS.data"];
        if (d.isData()) return d;
        if (d.isUID()) return element(d);
        throw KeyedArchiveException("data object without bytes");
    }
    if (is("NSDictionary")) {
        const Value& keys = o["NS.keys"];
        const Value& values = o["NS.objects"];
        if (!keys.isArray() || !values.isArray() || keys.size() != values.size())
            throw KeyedArchiveException("dictionary without matching NS.keys and NS.objects");
        Dict d;
        for (size_t k = 0; k < keys.size(); ++k) {
            Value key = element(keys[k]);
            // A null key decodes to an empty Value and is refused here too.
            if (!key.isString()) throw KeyedArchiveException("dictionary key is not a string");
            d.set(key.asString(), element(values[k]));
        }
        return d;
    }
    // Sets come back as arrays in stored order with duplicates kept, so the distinction between
    // the collection classes is lost. A null element becomes an empty Value and holds its
    // position, whereas reference() drops empty elements when writing.
    if (is("NSArray") || is("NSSet") || is("NSOrderedSet")) {
        const Value& list = o["NS.objects"];
        if (!list.isArray()) throw KeyedArchiveException("collection without NS.objects");
        Array a;
        for (const auto& e : list.asArray()) a.push_back(element(e));
        return a;
    }
    throw KeyedArchiveException(
        fmt::format("cannot decode object of class ({}) as a property-list value", classes.front()));
}

std::expected<Value, MLError> KeyedUnarchiver::unarchivedRootValue(std::string_view bytes, std::string_view key) {
    auto u = fromData(bytes);
    if (!u) return std::unexpected(u.error());
    // Only KeyedArchiveException becomes an MLError; other exceptions pass through. A missing key
    // is not an error and gives an empty Value.
    try {
        return u->decodeValue(key);
    } catch (const KeyedArchiveException& e) {
        return std::unexpected(MLError("NSCocoaErrorDomain", 4864, e.reason()));
    }
}

}  // namespace platform
