#pragma once
// Property lists: one value type for everything the system keeps in plists
// (settings, launch agents, disk descriptions, archives), XML and binary
// reading and writing, and the old-style text form that descriptions print.
//
//   using namespace platform;
//   plist::Value v = plist::Dict{{"Name", "Backup"}, {"Count", 3}};
//   v.set("Items", plist::Array{1, "two", 3.0});
//   std::string name = v["Name"].asString();          // "" when absent
//   int64_t n = v.getInt("Count", 0);
//   if (const plist::Value* x = v.find("Items")) ...
//   auto r = plist::readFile("/path/file.plist");     // XML or binary
//   plist::writeFile("/path/out.plist", v, plist::Format::Binary);
#include "platform/PlistBudget.h"
#include "platform/base/MLError.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace platform::plist {

class Value;

enum class Type { None, Dict, Array, String, Integer, Real, Bool, Date, Data, UID };

// The name of a type ("dict", "string", ...), for messages.
const char* typeName(Type t);

// Thrown by the strict accessors (asDict(), asInt(), ...) on a value of another type.
class TypeError : public std::logic_error {
public:
    TypeError(Type wanted, Type found);
    Type wanted, found;
};

// A point in time, kept as seconds since 2001-01-01 00:00:00 UTC (the
// reference date of plist dates and archived NSDate values).
struct Date {
    double sinceReferenceDate = 0;

    static constexpr double kUnixOffset = 978307200.0;  // 1970 → 2001
    static Date fromUnix(double seconds) { return Date{seconds - kUnixOffset}; }
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }
    double unixTime() const { return sinceReferenceDate + kUnixOffset; }
    std::chrono::system_clock::time_point timePoint() const;
    // "2001-01-01T00:00:00Z" (whole seconds, UTC), the XML form.
    std::string iso8601() const;
    // "2001-01-01 00:00:00 +0000", the description form.
    std::string description() const;

    auto operator<=>(const Date&) const = default;
};

// A reference inside a keyed archive ($objects index).
struct UID {
    uint64_t value = 0;
    auto operator<=>(const UID&) const = default;
};

using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;

// A dictionary: text keys (case-sensitive, compared byte for byte) in the order
// they were first inserted. Setting an existing key replaces its value in place.
class Dict {
public:
    struct Entry;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Dict() = default;
    Dict(std::initializer_list<std::pair<std::string, Value>> items);

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The value for key; a None value when absent.
    const Value& operator[](std::string_view key) const;
    // Inserts (at the end) or replaces; returns the stored value.
    Value& set(std::string key, Value value);
    // The value for key, inserting a None value at the end when absent.
    Value& at(std::string_view key);
    bool erase(std::string_view key);
    void clear() { items_.clear(); }
    std::vector<std::string> keys() const;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Equal when the same keys map to equal values; order does not matter.
    bool operator==(const Dict& other) const;

private:
    std::vector<Entry> items_;
};

class Value {
public:
    Value() = default;  // None
    Value(Dict d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(bool b) : v_(b) {}
    Value(double d) : v_(d) {}
    Value(float d) : v_(double(d)) {}
    Value(Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(UID u) : v_(u) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T n)
        : v_(Integer{static_cast<int64_t>(n), std::is_unsigned_v<T> && sizeof(T) == 8}) {}

    static Value integer(int64_t n) { return Value(n); }
    static Value unsignedInteger(uint64_t n) { return Value(n); }
    static Value data(std::string_view bytes) { return Value(Data(bytes.begin(), bytes.end())); }

    Type type() const;
    bool isNone() const { return type() == Type::None; }
    bool isDict() const { return type() == Type::Dict; }
    bool isArray() const { return type() == Type::Array; }
    bool isString() const { return type() == Type::String; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isBool() const { return type() == Type::Bool; }
    bool isDate() const { return type() == Type::Date; }
    bool isData() const { return type() == Type::Data; }
    bool isUID() const { return type() == Type::UID; }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }
    // Integer values that were made from (or should print as) an unsigned 64-bit number.
    bool isUnsigned() const;
    explicit operator bool() const { return !isNone(); }

    // Strict accessors: throw TypeError on another type. asInt/asUInt/asReal/
    // asBool accept any number (a bool is 0 or 1, a real is truncated).
    const Dict& asDict() const;
    Dict& asDict();
    const Array& asArray() const;
    Array& asArray();
    int64_t asInt() const;
    uint64_t asUInt() const;
    double asReal() const;
    bool asBool() const;
    Date asDate() const;
    const Data& asData() const;
    UID asUID() const;
    // The text of a string; "" for any other type (lenient, like a missing key).
    const std::string& asString() const;

    // Lenient accessors: the default when absent or of another type.
    std::string stringOr(std::string def) const { return isString() ? asString() : def; }
    int64_t intOr(int64_t def) const { return isNumber() ? asInt() : def; }
    double realOr(double def) const { return isNumber() ? asReal() : def; }
    bool boolOr(bool def) const { return isNumber() ? asBool() : def; }

    // Dictionary access (None/false/nullptr on other types or absent keys).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value& operator[](std::string_view key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const Value& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
    std::string getString(std::string_view key, std::string def = {}) const {
        return (*this)[key].stringOr(std::move(def));
    }
    int64_t getInt(std::string_view key, int64_t def = 0) const { return (*this)[key].intOr(def); }
    double getReal(std::string_view key, double def = 0) const { return (*this)[key].realOr(def); }
    bool getBool(std::string_view key, bool def = false) const { return (*this)[key].boolOr(def); }
    // Array access: None when out of range or not an array.
    const Value& operator[](size_t index) const;
    const Value& operator[](int index) const { return (*this)[size_t(index)]; }
    // Elements of an array / entries of a dictionary; 0 otherwise.
    size_t size() const;

    // Builders. set() turns a None value into a dictionary; append() into an array.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);
    Value& append(Value value);

    // Deep equality; integers compare their 64-bit values, a real never equals
    // an integer, dictionaries ignore order.
    bool operator==(const Value& other) const;

private:
    struct Integer {
        int64_t value;
        bool isUnsigned;
    };
    std::variant<std::monostate, Dict, Array, std::string, Integer, double, bool, Date, Data, UID> v_;
};

struct Dict::Entry {
    std::string key;
    Value value;
};

// A shared None value (what lookups of absent keys return).
const Value& none();

enum class Format { XML, Binary };

// The most containers (dictionaries and arrays) a parsed property list may
// hold one inside the other; deeper input is refused with an error.
inline constexpr size_t kMaxNestingDepth = 512;

// Parses XML or binary plist bytes (the format is detected), within the
// default budget (PlistBudget.h).
std::expected<Value, MLError> parse(std::string_view bytes, Format* detected = nullptr);
// parse(), once the bytes pass `budget` too; a refusal is a "PlistError" of
// code 2 that says why.
std::expected<Value, MLError> parseWithin(std::string_view bytes, const Budget& budget);
std::expected<Value, MLError> parse(std::span<const uint8_t> bytes, Format* detected = nullptr);
std::expected<Value, MLError> readFile(const std::filesystem::path& path, Format* detected = nullptr);

// Serialises a value. None values inside containers are left out; a None root
// is written as an empty dictionary.
std::string toXML(const Value& v);
std::string toBinary(const Value& v);
std::string serialize(const Value& v, Format format);

// Writes atomically (a temporary file beside the target, then rename); the new
// file gets `mode` (default 0644, subject to nothing else) and is synced to disk.
// A regular file it replaces in a folder of that file's owner passes its owner
// and permission bits on instead.
std::expected<void, MLError> writeFile(const std::filesystem::path& path, const Value& v, Format format = Format::XML,
                                       mode_t mode = 0644);

// The old-style (OpenStep) text of a value as the platform's descriptions print
// it: "{\n    key = value;\n}", "(\n    a,\n    b\n)", nested containers indented
// four blanks further per level, dictionary keys in ascending order, texts bare
// when made only of letters, digits and "_$/:.-", else double-quoted.
// `indent` is the starting level (the platform's descriptionWithLocale:indent:).
std::string toOpenStep(const Value& v, int indent = 0);
// The quoting rule alone: `s` bare or in double quotation marks with escapes.
std::string openStepString(std::string_view s);

}  // namespace platform::plist
