/*
 * Holds property lists as trees of typed values, converts them from and to XML and binary through
 * libplist, and prints them as old-style text with code of its own. Reading tells the format by
 * the leading bytes, checks a budget before libplist sees the input, and then rebuilds libplist's
 * node tree as values; writing builds such a node tree and lets libplist serialize it. Input that
 * cannot be read comes back as an MLError, while asking a value for a type it cannot give throws
 * TypeError. Missing keys and indexes yield one shared none value, so lookups can be chained
 * without checks.
 */
#include "platform/Plist.h"

#include "platform/base/Posix.h"

#include <plist/plist.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform::plist {

const char* typeName(Type t) {
    switch (t) {
        case Type::None:
            return "none";
        case Type::Dict:
            return "dict";
        case Type::Array:
            return "array";
        case Type::String:
            return "string";
        case Type::Integer:
            return "integer";
        case Type::Real:
            return "real";
        case Type::Bool:
            return "bool";
        case Type::Date:
            return "date";
        case Type::Data:
            return "data";
        case Type::UID:
            return "uid";
    }
    // Reached only by a number outside the enumerators; with no default case, a compiler can warn
    // when a new type is left out of the switch.
    return "?";
}

// The wanted type comes first in the arguments but last in the text: TypeError(Type::Dict,
// Type::String) reads "plist value is string, not dict".
TypeError::TypeError(Type w, Type f)
    : std::logic_error(fmt::format("plist value is {}, not {}", typeName(f), typeName(w))), wanted(w), found(f) {}

// ---- Date

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    double unix = duration_cast<duration<double>>(tp.time_since_epoch()).count();
    return fromUnix(unix);
}

std::chrono::system_clock::time_point Date::timePoint() const {
    using namespace std::chrono;
    // The cast cuts to the clock's tick toward zero, so a round trip through Date can differ in
    // the last digits.
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(unixTime())));
}

static std::string formatTime(double unix, const char* pattern) {
    // Floor keeps times before 1970 in the right second: -0.5 becomes -1, which is 23:59:59, where
    // a plain cast would give 0 and so midnight.
    time_t t = static_cast<time_t>(std::floor(unix));
    struct tm tm {};
    // UTC, as the literal "Z" and "+0000" in the two patterns require.
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string Date::iso8601() const { return formatTime(unixTime(), "%Y-%m-%dT%H:%M:%SZ"); }
std::string Date::description() const { return formatTime(unixTime(), "%Y-%m-%d %H:%M:%S +0000"); }

// ---- Dict

Dict::Dict(std::initializer_list<std::pair<std::string, Value>> items) {
    // Goes through set, so a key listed twice keeps its first position and its last value.
    for (const auto& [k, v] : items) set(k, v);
}

// A linear search over entries in insertion order; there is no index, so the cost grows with the
// size of the dictionary.
const Value* Dict::find(std::string_view key) const {
    for (const auto& e : items_)
        if (e.key == key) return &e.value;
    return nullptr;
}

Value* Dict::find(std::string_view key) {
    for (auto& e : items_)
        if (e.key == key) return &e.value;
    return nullptr;
}

const Value& Dict::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : none();
}

// Replaces in place, so an existing key keeps its position, and a new one goes to the end. Keys
// stay unique because this method and at both look before they add. Returns the stored value,
// unlike Value::set.
Value& Dict::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return *v;
    }
    items_.push_back(Entry{std::move(key), std::move(value)});
    return items_.back().value;
}

// Creates a none value for a missing key. If nobody assigns it, the entry counts in size() and
// keys(), but toNode leaves it out of what is written.
Value& Dict::at(std::string_view key) {
    if (Value* v = find(key)) return *v;
    items_.push_back(Entry{std::string(key), Value()});
    return items_.back().value;
}

bool Dict::erase(std::string_view key) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

std::vector<std::string> Dict::keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& e : items_) out.push_back(e.key);
    return out;
}

// Order does not matter: {a, b} equals {b, a}. With equal sizes and unique keys, finding each
// entry of one side in the other is enough.
bool Dict::operator==(const Dict& other) const {
    if (size() != other.size()) return false;
    for (const auto& e : items_) {
        const Value* o = other.find(e.key);
        if (!o || !(*o == e.value)) return false;
    }
    return true;
}

// ---- Value

const Value& none() {
    // A single object with static lifetime, so lookups can return a reference on a miss as well.
    static const Value n;
    return n;
}

Type Value::type() const {
    // The numbers are positions of the alternatives in the variant, so reordering or adding
    // alternatives there means changing this switch too.
    switch (v_.index()) {
        case 0:
            return Type::None;
        case 1:
            return Type::Dict;
        case 2:
            return Type::Array;
        case 3:
            return Type::String;
        case 4:
            return Type::Integer;
        case 5:
            return Type::Real;
        case 6:
            return Type::Bool;
        case 7:
            return Type::Date;
        case 8:
            return Type::Data;
        default:
            return Type::UID;
    }
}

bool Value::isUnsigned() const {
    const Integer* i = std::get_if<Integer>(&v_);
    return i && i->isUnsigned;
}

// The container accessors convert nothing: anything but a dictionary throws, none included. Use
// find or operator[] where the type is not known beforehand.
const Dict& Value::asDict() const {
    if (const Dict* d = std::get_if<Dict>(&v_)) return *d;
    throw TypeError(Type::Dict, type());
}
Dict& Value::asDict() {
    if (Dict* d = std::get_if<Dict>(&v_)) return *d;
    throw TypeError(Type::Dict, type());
}
const Array& Value::asArray() const {
    if (const Array* a = std::get_if<Array>(&v_)) return *a;
    throw TypeError(Type::Array, type());
}
Array& Value::asArray() {
    if (Array* a = std::get_if<Array>(&v_)) return *a;
    throw TypeError(Type::Array, type());
}

int64_t Value::asInt() const {
    if (const Integer* i = std::get_if<Integer>(&v_)) return i->value;
    if (const double* d = std::get_if<double>(&v_)) {
        if (std::isnan(*d)) return 0;
        // The limit is 2^63, the first double past INT64_MAX. Casting an out-of-range double is
        // undefined behaviour, so such values are pinned to the nearest end first.
        if (*d >= 9.2233720368547758e18) return INT64_MAX;
        if (*d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<int64_t>(*d);
    }
    if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    throw TypeError(Type::Integer, type());
}

uint64_t Value::asUInt() const {
    // Takes the stored bits as they are, so a signed -1 comes out as 18446744073709551615, whereas
    // a real -1.0 gives 0 below.
    if (const Integer* i = std::get_if<Integer>(&v_)) return static_cast<uint64_t>(i->value);
    if (const double* d = std::get_if<double>(&v_)) {
        if (std::isnan(*d) || *d <= 0) return 0;
        // 2^64, the first double that no longer fits in 64 unsigned bits.
        if (*d >= 1.8446744073709552e19) return UINT64_MAX;
        return static_cast<uint64_t>(*d);
    }
    if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    throw TypeError(Type::Integer, type());
}

double Value::asReal() const {
    if (const double* d = std::get_if<double>(&v_)) return *d;
    // The flag decides how the same 64 bits are read: all ones is -1 when signed, but about 1.8e19
    // when unsigned.
    if (const Integer* i = std::get_if<Integer>(&v_))
        return i->isUnsigned ? double(static_cast<uint64_t>(i->value)) : double(i->value);
    if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    throw TypeError(Type::Real, type());
}

// Numbers count as true when they are not zero; a string such as "true" throws.
bool Value::asBool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    if (const Integer* i = std::get_if<Integer>(&v_)) return i->value != 0;
    if (const double* d = std::get_if<double>(&v_)) return *d != 0;
    throw TypeError(Type::Bool, type());
}

Date Value::asDate() const {
    if (const Date* d = std::get_if<Date>(&v_)) return *d;
    throw TypeError(Type::Date, type());
}

const Data& Value::asData() const {
    if (const Data* d = std::get_if<Data>(&v_)) return *d;
    throw TypeError(Type::Data, type());
}

UID Value::asUID() const {
    if (const UID* u = std::get_if<UID>(&v_)) return *u;
    throw TypeError(Type::UID, type());
}

// The exception among the accessors: a value of another type gives an empty string, not a
// TypeError. Callers that must tell the two apart have to check the type first.
const std::string& Value::asString() const {
    static const std::string empty;
    if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
    return empty;
}

// Null means either that the key is missing or that this value is no dictionary.
const Value* Value::find(std::string_view key) const {
    const Dict* d = std::get_if<Dict>(&v_);
    return d ? d->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    Dict* d = std::get_if<Dict>(&v_);
    return d ? d->find(key) : nullptr;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : none();
}

// A wrong type and an index past the end both give none, so v["items"][3]["name"] is valid on any
// tree.
const Value& Value::operator[](size_t index) const {
    const Array* a = std::get_if<Array>(&v_);
    return (a && index < a->size()) ? (*a)[index] : none();
}

size_t Value::size() const {
    if (const Array* a = std::get_if<Array>(&v_)) return a->size();
    if (const Dict* d = std::get_if<Dict>(&v_)) return d->size();
    return 0;
}

// A none value turns into a dictionary on first use, so a tree can be built from an empty Value;
// any other type throws. Returns this value, not the stored one, so calls can be chained.
Value& Value::set(std::string key, Value value) {
    if (isNone()) v_ = Dict();
    asDict().set(std::move(key), std::move(value));
    return *this;
}

bool Value::erase(std::string_view key) {
    Dict* d = std::get_if<Dict>(&v_);
    return d && d->erase(key);
}

// Like set, but a none value becomes an array.
Value& Value::append(Value value) {
    if (isNone()) v_ = Array();
    asArray().push_back(std::move(value));
    return *this;
}

bool Value::operator==(const Value& o) const {
    // Types must agree before contents are compared, so integer 1 does not equal real 1.0 or true.
    if (v_.index() != o.v_.index()) return false;
    switch (type()) {
        case Type::None:
            return true;
        case Type::Dict:
            return asDict() == o.asDict();
        case Type::Array:
            // Element order counts here, unlike in dictionaries.
            return asArray() == o.asArray();
        case Type::String:
            return asString() == o.asString();
        case Type::Integer:
            return std::get<Integer>(v_).value == std::get<Integer>(o.v_).value;
        case Type::Real:
            return std::get<double>(v_) == std::get<double>(o.v_);
        case Type::Bool:
            return std::get<bool>(v_) == std::get<bool>(o.v_);
        case Type::Date:
            return std::get<Date>(v_) == std::get<Date>(o.v_);
        case Type::Data:
            return asData() == o.asData();
        case Type::UID:
            return asUID() == o.asUID();
    }
    return false;
}

// ---- libplist conversion

namespace {

// Frees a node together with everything below it, so only the root of a tree may be held in a
// Node.
struct NodeFree {
    void operator()(void* n) const {
        if (n) plist_free(static_cast<plist_t>(n));
    }
};
using Node = std::unique_ptr<void, NodeFree>;

// libplist keeps dates as whole seconds plus microseconds (since 2001) and
// writes sec + usec/1e6; the seconds are 32-bit, so dates outside
// 1933..2069 are clamped to that range.
void splitDate(double t, int32_t& sec, int32_t& usec) {
    // A NaN would pass through the clamp unchanged and make the integer cast undefined.
    if (std::isnan(t)) t = 0;
    t = std::clamp(t, double(INT32_MIN), double(INT32_MAX));
    double whole = std::trunc(t);
    sec = static_cast<int32_t>(whole);
    // Both parts carry the sign of t: -1.25 gives -1 and -250000.
    usec = static_cast<int32_t>(std::lround((t - whole) * 1e6));
    // Rounding can reach a full second: 1.9999999 gives 1 and 1000000, which is carried to 2 and
    // 0. The carry cannot overflow, because at the clamped ends the fraction is zero.
    if (usec >= 1000000 || usec <= -1000000) {
        sec += usec > 0 ? 1 : -1;
        usec = 0;
    }
}

// When reading, libplist truncates the seconds toward zero and keeps the
// magnitude of the fraction, so negative times need the fraction subtracted.
double joinDate(int32_t sec, int32_t usec) {
    // For example -1.25 is read as -1 and 250000; adding the fraction would give -0.75.
    if (sec < 0 && usec > 0) return double(sec) - usec / 1e6;
    return double(sec) + usec / 1e6;
}

// Builds a libplist tree that the caller owns. None has no counterpart there and yields null.
plist_t toNode(const Value& v) {
    switch (v.type()) {
        case Type::None:
            return nullptr;
        case Type::Dict: {
            plist_t d = plist_new_dict();
            for (const auto& e : v.asDict()) {
                // Adding a child hands its ownership to the container. None children are dropped,
                // here and in arrays, so an array of 1, none, 2 is written with two elements and
                // the later index shifts.
                if (plist_t c = toNode(e.value)) plist_dict_set_item(d, e.key.c_str(), c);
            }
            return d;
        }
        case Type::Array: {
            plist_t a = plist_new_array();
            for (const auto& e : v.asArray()) {
                if (plist_t c = toNode(e)) plist_array_append_item(a, c);
            }
            return a;
        }
        case Type::String: {
            const std::string& s = v.asString();
            // libplist takes C strings; a text ends at its first NUL either way.
            return plist_new_string(s.c_str());
        }
        case Type::Integer:
            return plist_new_uint(v.asUInt());
        case Type::Real:
            return plist_new_real(v.asReal());
        case Type::Bool:
            return plist_new_bool(v.asBool() ? 1 : 0);
        case Type::Date: {
            int32_t sec, usec;
            splitDate(v.asDate().sinceReferenceDate, sec, usec);
            return plist_new_date(sec, usec);
        }
        case Type::Data: {
            const Data& d = v.asData();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Type::UID:
            return plist_new_uid(v.asUID().value);
    }
    return nullptr;
}

// Code 1 marks input that could not be read; parseWithin uses code 2 for input its caller's budget
// refuses.
MLError parseError(std::string what) { return MLError("PlistError", 1, std::move(what)); }

// Shared by fromNode and budgetError, so the message is the same whichever check hits the limit.
MLError tooDeepError() {
    return parseError(fmt::format("property list nested deeper than {} levels", kMaxNestingDepth));
}

// A value that holds no other value.
Value leafFromNode(plist_t n) {
    switch (plist_get_node_type(n)) {
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t len = 0;
            // The pointer is borrowed from the node, so the text is copied before the tree is
            // freed.
            const char* p = plist_get_string_ptr(n, &len);
            return std::string(p ? p : "", p ? len : 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(n, &u);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(n, &d);
            return d;
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(n, &b);
            return b != 0;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(n, &sec, &usec);
            return Date{joinDate(sec, usec)};
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* p = plist_get_data_ptr(n, &len);
            // With a null pointer both ends of the range are equal, which gives empty data.
            return Data(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + (p ? len : 0));
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(n, &u);
            return UID{u};
        }
        default:
            // Node types with no counterpart read as none instead of failing the whole parse.
            return Value();
    }
}

// The value of a node tree, walked with a stack of its own (never the call
// stack), so that hostile nesting ends in an error rather than a crash.
// XML has no UID element: a UID is written as a dictionary whose only key is
// "CF$UID" with an integer value, and reads back as a UID.
std::expected<Value, MLError> fromNode(plist_t root, bool xml) {
    if (!root) return Value();
    // One container that is still being filled. The nodes belong to the caller's tree, but the
    // iterator is a separate allocation that has to be freed by hand on each way out.
    struct Frame {
        plist_t node;
        bool dict;
        Value value;
        plist_dict_iter iter = nullptr;
        uint32_t next = 0;
        std::string key;  // of the child being read, in a dictionary
    };
    std::vector<Frame> stack;
    Value result;
    // Hands a finished value to the container on top of the stack, or makes it the result when no
    // container is open.
    auto deliver = [&](Value v) {
        if (stack.empty()) {
            result = std::move(v);
        } else if (Frame& top = stack.back(); top.dict) {
            top.value.asDict().set(std::move(top.key), std::move(v));
        } else {
            top.value.asArray().push_back(std::move(v));
        }
    };
    // Starts a container (false when that would nest too deep) or delivers a leaf.
    auto begin = [&](plist_t n) {
        plist_type t = plist_get_node_type(n);
        if (t != PLIST_DICT && t != PLIST_ARRAY) {
            deliver(leafFromNode(n));
            return true;
        }
        // Only open containers count toward the depth. The root meets an empty stack, so exactly
        // kMaxNestingDepth containers may be nested, and the innermost may still hold leaves.
        if (stack.size() >= kMaxNestingDepth) return false;
        Frame f{n, t == PLIST_DICT, Value()};
        if (f.dict) {
            f.value = Dict{};
            plist_dict_new_iter(n, &f.iter);
        } else {
            Array a;
            a.reserve(plist_array_get_size(n));
            f.value = std::move(a);
        }
        stack.push_back(std::move(f));
        return true;
    };
    auto freeIterators = [&] {
        for (Frame& f : stack) free(f.iter);
    };
    if (!begin(root)) return std::unexpected(tooDeepError());
    while (!stack.empty()) {
        // Valid only until begin pushes a frame, which may move the stack's storage; the loop
        // fetches it afresh each round.
        Frame& f = stack.back();
        plist_t child = nullptr;
        if (f.dict) {
            char* key = nullptr;
            plist_dict_next_item(f.node, f.iter, &key, &child);
            // Kept in the frame because a child container is delivered only after all of its own
            // content has been read, many rounds later.
            if (child) f.key = key ? std::string(key) : std::string();
            free(key);
        } else if (f.next < plist_array_get_size(f.node)) {
            child = plist_array_get_item(f.node, f.next++);
        }
        // A null child means that the container has no more items.
        if (child) {
            if (!begin(child)) {
                freeIterators();
                return std::unexpected(tooDeepError());
            }
            // A leaf has already been delivered; a child container is now on top of the stack and
            // is finished before its parent goes on.
            continue;
        }
        // Moved out before the pop destroys the frame. The pop must come before deliver, which
        // would otherwise put the value into itself instead of its parent.
        Value done = std::move(f.value);
        free(f.iter);
        stack.pop_back();
        if (xml && done.isDict()) {
            const Dict& d = done.asDict();
            // A dictionary with CF$UID = 5 becomes UID 5; with a second key, or a string as the
            // value, it stays a dictionary. The number is read out before the assignment destroys
            // the dictionary that d refers to.
            if (d.size() == 1 && d.begin()->key == "CF$UID" && d.begin()->value.isInteger())
                done = UID{d.begin()->value.asUInt()};
        }
        deliver(std::move(done));
    }
    return result;
}

static_assert(kDefaultBudget.depth == kMaxNestingDepth + 1,
              "the default budget lets the decoder's deepest containers hold a leaf");

// Why the default budget refuses bytes, in the words of a reader's error.
MLError budgetError(const BudgetProblem& problem, bool binary) {
    using Kind = BudgetProblem::Kind;
    switch (problem.kind) {
        case Kind::tooDeep:
            return tooDeepError();
        case Kind::tooMany:
            return parseError(
                binary
                    ? fmt::format("binary property list has too many objects (over {})", kDefaultBudget.expandedObjects)
                    : fmt::format("XML property list has too many elements (over {})", kDefaultBudget.objects));
        case Kind::malformed:
            // The same words as when libplist itself yields no tree, so callers see one message
            // for both.
            if (binary) return parseError("malformed binary property list");
            break;
        case Kind::tooLarge:
        case Kind::notFollowed:
            break;
    }
    return parseError(problem.why);
}

}  // namespace

std::expected<Value, MLError> parse(std::string_view bytes, Format* detected) {
    // libplist takes 32-bit lengths; without this check the casts below would cut the size short.
    if (bytes.size() > UINT32_MAX) return std::unexpected(parseError("property list too large"));
    // A binary header is eight bytes, "bplist" and two version characters. Anything shorter takes
    // the XML path and is refused there for not starting with "<".
    bool binary = bytes.size() >= 8 && bytes.substr(0, 6) == "bplist";
    // Set before the content is parsed, so the caller learns the format even when parsing then
    // fails.
    if (detected) *detected = binary ? Format::Binary : Format::XML;
    plist_t root = nullptr;
    if (binary) {
        // Has to come before libplist, which builds the whole tree in memory before fromNode could
        // object to its depth.
        if (auto problem = checkBudget(bytes, kDefaultBudget)) return std::unexpected(budgetError(*problem, true));
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        // Skip a byte-order mark and leading blanks; an XML plist must then start with "<".
        size_t start = 0;
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
        while (start < bytes.size() && std::strchr(" \t\r\n", bytes[start])) ++start;
        if (start >= bytes.size() || bytes[start] != '<') return std::unexpected(parseError("not a property list"));
        std::string_view rest = bytes.substr(start);
        // Searches all of the remaining text, since an XML declaration, a DOCTYPE and comments may
        // stand before the element.
        if (rest.find("<plist") == std::string_view::npos) return std::unexpected(parseError("not a property list"));
        if (auto problem = checkBudget(rest, kDefaultBudget)) return std::unexpected(budgetError(*problem, false));
        plist_from_xml(rest.data(), static_cast<uint32_t>(rest.size()), &root);
    }
    if (!root)
        return std::unexpected(parseError(binary ? "malformed binary property list" : "malformed XML property list"));
    // fromNode only borrows the nodes and copies what it keeps, so the tree is freed here on
    // success and on error alike.
    Node guard(root);
    return fromNode(root, !binary);
}

// The caller's budget comes on top of the default one, which parse still applies: a tighter budget
// takes effect, a looser one does not lift the default limits.
std::expected<Value, MLError> parseWithin(std::string_view bytes, const Budget& budget) {
    if (auto why = budgetExceeded(bytes, budget))
        return std::unexpected(MLError("PlistError", 2, "property list refused: " + *why));
    return parse(bytes);
}

std::expected<Value, MLError> parse(std::span<const uint8_t> bytes, Format* detected) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), detected);
}

std::expected<Value, MLError> readFile(const std::filesystem::path& path, Format* detected) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        int e = errno;
        return std::unexpected(
            MLError("NSPOSIXErrorDomain", e, fmt::format("{}: {}", path.string(), std::strerror(e))));
    }
    std::string buf;
    char chunk[65536];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(
                MLError("NSPOSIXErrorDomain", e, fmt::format("{}: {}", path.string(), std::strerror(e))));
        }
        if (n == 0) break;
        buf.append(chunk, size_t(n));
    }
    ::close(fd);
    auto r = parse(buf, detected);
    // Only the text gains the path; the error's domain and code stay those of parse.
    if (!r) r.error().localizedDescription = path.string() + ": " + r.error().localizedDescription;
    return r;
}

std::string toXML(const Value& v) {
    // toNode gives null for none, so an empty dictionary stands in at the top level and the output
    // is still a property list.
    Node n(v.isNone() ? plist_new_dict() : toNode(v));
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(static_cast<plist_t>(n.get()), &out, &len);
    // Copied by length, as the buffer belongs to libplist and is released just below.
    std::string s(out ? out : "", out ? len : 0);
    if (out) plist_to_xml_free(out);
    return s;
}

std::string toBinary(const Value& v) {
    Node n(v.isNone() ? plist_new_dict() : toNode(v));
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(n.get()), &out, &len);
    std::string s(out ? out : "", out ? len : 0);
    if (out) plist_to_bin_free(out);
    return s;
}

std::string serialize(const Value& v, Format format) { return format == Format::Binary ? toBinary(v) : toXML(v); }

std::expected<void, MLError> writeFile(const std::filesystem::path& path, const Value& v, Format format, mode_t mode) {
    // The content is complete in memory before the file is touched.
    return platform::writeFileAtomically(path, serialize(v, format), {.mode = mode});
}

// ---- Old-style text

namespace {

bool bareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
}

// Decodes one UTF-8 sequence at s[i]; a byte that starts no well-formed
// sequence comes back as itself, and the next byte is read afresh.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    const size_t start = i;
    int32_t length = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
    int32_t at = static_cast<int32_t>(start);
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, length, cp);
    // U8_NEXT reports a malformed sequence as a negative code point. Stepping one byte from the
    // start keeps the loop moving and loses nothing: a lone 0xFF comes back as 0xFF.
    if (cp < 0) {
        i = start + 1;
        return static_cast<unsigned char>(s[start]);
    }
    i = static_cast<size_t>(at);
    return static_cast<uint32_t>(cp);
}

// Four spaces a level; a negative level gives none.
std::string pad(int level) { return std::string(size_t(std::max(level, 0)) * 4, ' '); }

std::string realText(double d) {
    // Spelled out so that the sign bit of a NaN never shows.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Writes the shortest digits that read back as the same double, so 0.1 stays 0.1, and 2.0
    // prints as 2, just like an integer.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string dataText(const Data& d) {
    std::string s = "<";
    for (size_t i = 0; i < d.size(); ++i) {
        // Groups of four bytes: 01 02 03 04 05 prints as <01020304 05>.
        if (i && i % 4 == 0) s += ' ';
        s += fmt::format("{:02x}", d[i]);
    }
    return s + ">";
}

void describe(const Value& v, int level, std::string& out) {
    switch (v.type()) {
        case Type::None:
            out += "<null>";
            return;
        case Type::Dict: {
            const Dict& d = v.asDict();
            // Sorting pointers gives output that does not depend on insertion order, while the
            // dictionary itself stays as it is. Keys compare bytewise, so "B" comes before "a".
            std::vector<const Dict::Entry*> entries;
            for (const auto& e : d) entries.push_back(&e);
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Dict::Entry* a, const Dict::Entry* b) { return a->key < b->key; });
            // A container writes its own indent even after "key = ", so one nested at the top
            // level opens as "key =     {".
            out += pad(level) + "{\n";
            for (const Dict::Entry* e : entries) {
                out += pad(level + 1) + openStepString(e->key) + " = ";
                describe(e->value, level + 1, out);
                out += ";\n";
            }
            out += pad(level) + "}";
            return;
        }
        case Type::Array: {
            const Array& a = v.asArray();
            out += pad(level) + "(\n";
            for (size_t i = 0; i < a.size(); ++i) {
                out += pad(level + 1);
                describe(a[i], level + 1, out);
                // Commas only separate elements, whereas a dictionary ends each entry with a
                // semicolon, the last one included.
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += pad(level) + ")";
            return;
        }
        case Type::String:
            out += openStepString(v.asString());
            return;
        case Type::Integer:
            // Without the unsigned reading, values above INT64_MAX would print as negative.
            out += v.isUnsigned() ? std::to_string(v.asUInt()) : std::to_string(v.asInt());
            return;
        case Type::Real:
            out += realText(v.asReal());
            return;
        case Type::Bool:
            out += v.asBool() ? "1" : "0";
            return;
        case Type::Date:
            out += v.asDate().description();
            return;
        case Type::Data:
            out += dataText(v.asData());
            return;
        case Type::UID:
            // Doubled braces are fmt's escape for single ones: UID 5 prints as {value = 5}.
            out += fmt::format("{{value = {}}}", v.asUID().value);
            return;
    }
}

}  // namespace

std::string openStepString(std::string_view s) {
    // Text stays unquoted only if every byte passes bareChar: a-b.c is left as it is, "a b" gets
    // quotes, and an empty string must be quoted to be visible at all.
    bool bare =
        !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return bareChar(static_cast<unsigned char>(c)); });
    if (bare) return std::string(s);
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        if (c >= 0x80) {
            uint32_t cp = nextCodePoint(s, i);
            // Code points past 16 bits are split into a surrogate pair. U+1F600 less 0x10000 is
            // 0xF600; its high ten bits, 0x3D, give d83d and its low ten, 0x200, give de00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += fmt::format("\\U{:04x}\\U{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
            } else {
                out += fmt::format("\\U{:04x}", cp);
            }
            // nextCodePoint has already moved i past the sequence.
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other control characters become three octal digits, so ESC is \033. The fixed
                // width keeps a digit that follows from being read as part of the escape.
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\{:03o}", c);
                else
                    out += char(c);
        }
    }
    return out + "\"";
}

// The indent counts levels, not spaces, and shifts containers only; a lone string or number comes
// out unindented.
std::string toOpenStep(const Value& v, int indent) {
    std::string out;
    describe(v, indent, out);
    return out;
}

}  // namespace platform::plist
