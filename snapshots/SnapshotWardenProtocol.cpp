/*
 * Turns requests, replies and errors into property lists and back, and moves the resulting bytes
 * over a stream socket as length-prefixed frames. A sender encodes a request, serialises it and
 * hands the bytes to writeFrame; the receiver takes them from readFrame and rebuilds the request
 * under a size budget. A reply travels the same way back, with its object nested as a separate
 * binary archive that is decoded only against the classes admitted for that request. Encoders and
 * decoders agree on argument positions and key names by hand, so the two sides of a pair must
 * change together.
 */
#include "snapshots/SnapshotWardenProtocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "snapshots/SnapshotArchive.h"

namespace snapshots {

namespace plist = platform::plist;

namespace {

struct SelectorInfo {
    Selector selector;
    const char* name;
};

// Both lookups below scan this one table, so a name and its selector cannot drift apart. A
// selector added to the enum needs a row here, or its requests cannot be decoded.
constexpr SelectorInfo kSelectors[] = {
    {Selector::reportId, "report_idWithReply:"},
    {Selector::listSnapshots, "listSnapshots:detailed:withReply:"},
    {Selector::createSnapshot, "createSnapshot:name:withReply:"},
    {Selector::deleteSnapshot, "deleteSnapshot:name:withReply:"},
    {Selector::renameSnapshot, "renameSnapshot:from:to:withReply:"},
    {Selector::mountSnapshot, "mountSnapshot:name:mountPoint:withReply:"},
};

// None covers both a value that is not text and text that ServiceURL refuses; callers treat the
// two alike.
std::optional<ServiceURL> urlArgument(const plist::Value& v) {
    if (!v.isString()) return std::nullopt;
    return ServiceURL::fromString(v.asString());
}

}  // namespace

const char* selectorName(Selector s) {
    for (const auto& i : kSelectors)
        if (i.selector == s) return i.name;
    return "";
}

// The match is exact, colons included: "listSnapshots" alone gives none, only
// "listSnapshots:detailed:withReply:" is found.
std::optional<Selector> selectorFromName(const std::string& name) {
    for (const auto& i : kSelectors)
        if (name == i.name) return i.selector;
    return std::nullopt;
}

// The set has to name nested classes as well as the outer one. A list needs "NSArray" for itself,
// "Snapshot" for its elements and "NSURL" for the path inside each element.
ClassSet replyClasses(Selector s) {
    switch (s) {
        case Selector::reportId:
            return {"NSString"};
        case Selector::listSnapshots:
            return {"NSArray", "Snapshot", "NSURL"};
        case Selector::createSnapshot:
            return {"Snapshot", "NSURL"};
        case Selector::deleteSnapshot:
            return {"NSString", "Snapshot", "NSURL"};
        case Selector::renameSnapshot:
            return {"Snapshot", "NSURL"};
        case Selector::mountSnapshot:
            return {"NSURL"};
    }
    return {};
}

// Arguments are positional, and decodeRequest reads them by index. Only the fields that the
// selector uses are written: a rename gives [volume, name, newName], and its mountPoint is left
// out.
plist::Value encodeRequest(const Request& r) {
    plist::Array args;
    switch (r.selector) {
        // The array stays empty but is still stored below, because decodeRequest refuses a message
        // without an "arguments" array.
        case Selector::reportId:
            break;
        case Selector::listSnapshots:
            args = {plist::Value(r.volume.absoluteString()), plist::Value(r.detailed)};
            break;
        case Selector::createSnapshot:
        case Selector::deleteSnapshot:
            args = {plist::Value(r.volume.absoluteString()), plist::Value(r.name)};
            break;
        case Selector::renameSnapshot:
            args = {plist::Value(r.volume.absoluteString()), plist::Value(r.name), plist::Value(r.newName)};
            break;
        case Selector::mountSnapshot:
            args = {plist::Value(r.volume.absoluteString()), plist::Value(r.name),
                    plist::Value(r.mountPoint.absoluteString())};
            break;
    }
    plist::Value v;
    v.set("selector", selectorName(r.selector));
    v.set("arguments", plist::Value(args));
    return v;
}

// Checks go from the outside in: shape, selector name, argument count, then the type of each
// argument. The first mismatch gives none, so a caller never gets a partly filled request.
std::optional<Request> decodeRequest(const plist::Value& v) {
    if (!v.isDict() || !v["selector"].isString() || !v["arguments"].isArray()) return std::nullopt;
    auto sel = selectorFromName(v["selector"].asString());
    if (!sel) return std::nullopt;
    const plist::Value& a = v["arguments"];
    Request r;
    r.selector = *sel;
    // Does no range check of its own; it may be called only after the count has been compared with
    // `expected`.
    auto text = [&](size_t i) -> std::optional<std::string> {
        if (!a[i].isString()) return std::nullopt;
        return a[i].asString();
    };
    size_t expected = 0;
    switch (*sel) {
        case Selector::reportId:
            expected = 0;
            break;
        case Selector::listSnapshots:
            expected = 2;
            break;
        case Selector::createSnapshot:
        case Selector::deleteSnapshot:
            expected = 2;
            break;
        case Selector::renameSnapshot:
        case Selector::mountSnapshot:
            expected = 3;
            break;
    }
    // The count must be exact, so surplus arguments are refused too. A rename with two arguments
    // fails here as 2 != 3, which keeps the later a[2] in range.
    if (a.size() != expected) return std::nullopt;
    // This request has no arguments, so it has to return before a[0] is read.
    if (*sel == Selector::reportId) return r;
    auto volume = urlArgument(a[0]);
    if (!volume) return std::nullopt;
    r.volume = *volume;
    // The second argument of a list is a boolean, not a name, so this case leaves before text(1)
    // would refuse it.
    if (*sel == Selector::listSnapshots) {
        if (!a[1].isBool()) return std::nullopt;
        r.detailed = a[1].asBool();
        return r;
    }
    auto name = text(1);
    if (!name) return std::nullopt;
    r.name = *name;
    if (*sel == Selector::renameSnapshot) {
        auto to = text(2);
        if (!to) return std::nullopt;
        r.newName = *to;
    } else if (*sel == Selector::mountSnapshot) {
        auto mp = urlArgument(a[2]);
        if (!mp) return std::nullopt;
        r.mountPoint = *mp;
    }
    return r;
}

// Bytes over the budget, bytes that do not parse and a value that is no request all give the same
// none.
std::optional<Request> decodeRequestFrame(std::string_view bytes) {
    auto value = plist::parseWithin(bytes, kRequestBudget);
    if (!value) return std::nullopt;
    return decodeRequest(*value);
}

plist::Value encodeError(const MLError& e) {
    plist::Value v;
    v.set("domain", e.domain);
    v.set("code", static_cast<int64_t>(e.code));
    v.set("localizedDescription", e.localizedDescription);
    // Starting from an explicit dictionary means that an error without user info still carries an
    // empty one.
    plist::Value info = plist::Value(plist::Dict());
    for (const auto& [k, val] : e.userInfo) info.set(k, val);
    v.set("userInfo", info);
    return v;
}

// Only the domain and the code are required. User info entries that are not text are dropped
// without refusing the whole error.
std::optional<MLError> decodeError(const plist::Value& v) {
    if (!v.isDict() || !v["domain"].isString() || !v["code"].isInteger()) return std::nullopt;
    MLError e(v["domain"].asString(), static_cast<long>(v["code"].asInt()), v.getString("localizedDescription"));
    if (const plist::Value* info = v.find("userInfo"); info && info->isDict()) {
        for (const auto& entry : info->asDict())
            if (entry.value.isString()) e.userInfo[entry.key] = entry.value.asString();
    }
    return e;
}

// Object and error are independent: either, both or neither may be present. An absent one is shown
// by its missing key, so an empty reply is an empty dictionary, which decodeReply accepts.
plist::Value encodeReply(const Reply& r) {
    plist::Value v = plist::Value(plist::Dict());
    if (!std::holds_alternative<std::monostate>(r.object))
        v.set("object", plist::Value::data(plist::toBinary(archiveObject(r.object))));
    if (r.error) v.set("error", encodeError(*r.error));
    return v;
}

// A reply of the wrong shape becomes connectionInterruptedError, while a failure to parse or
// unarchive the nested object passes its own error on.
std::expected<Reply, MLError> decodeReply(const plist::Value& v, const ClassSet& admitted) {
    if (!v.isDict()) return std::unexpected(connectionInterruptedError());
    Reply r;
    if (const plist::Value* o = v.find("object")) {
        if (!o->isData()) return std::unexpected(connectionInterruptedError());
        const auto& bytes = o->asData();
        auto archive = plist::parse(std::span<const uint8_t>(bytes.data(), bytes.size()));
        if (!archive) return std::unexpected(archive.error());
        auto object = unarchiveObject(*archive, admitted);
        if (!object) return std::unexpected(object.error());
        r.object = std::move(*object);
    }
    if (const plist::Value* e = v.find("error")) {
        r.error = decodeError(*e);
        // Without this check an unreadable error would look like a reply that had none.
        if (!r.error) return std::unexpected(connectionInterruptedError());
    }
    return r;
}

bool writeFrame(int fd, const std::string& bytes) {
    // The limit also keeps the cast to 32 bits below lossless.
    if (bytes.size() > kMaxFrameBytes) return false;
    // Network byte order: "hello" is sent as 00 00 00 05 followed by its five bytes.
    uint32_t length = htonl(static_cast<uint32_t>(bytes.size()));
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += bytes;
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // process. One send may take only part of the frame, hence the loop.
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// The deadline is a fixed point in time, so bytes that trickle in do not extend it. `first` marks
// the read that starts a frame, the only place where an end of stream counts as an orderly close.
FrameStatus readExactly(int fd, char* out, size_t count, std::chrono::steady_clock::time_point deadline, bool limited,
                        bool first) {
    size_t done = 0;
    while (done < count) {
        int wait = -1;
        if (limited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The rest is cut to whole milliseconds, so less than one millisecond left already
            // counts as timed out.
            if (left.count() <= 0) return FrameStatus::timedOut;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return FrameStatus::failed;
        }
        if (ready == 0) return FrameStatus::timedOut;
        ssize_t n = ::recv(fd, out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return FrameStatus::failed;
        }
        // An end after 0 header bytes is `closed`; after 2 header bytes, or anywhere in the
        // payload, it is `failed`.
        if (n == 0) return (first && done == 0) ? FrameStatus::closed : FrameStatus::failed;
        done += static_cast<size_t>(n);
    }
    return FrameStatus::ok;
}

}  // namespace

// Header and payload share one deadline. A timeout of 0 gives timedOut without polling. If the
// payload read fails, `bytes` may hold a partly filled buffer, so use it only on ok.
FrameStatus readFrame(int fd, std::string& bytes, int timeoutMs, size_t maxBytes) {
    bool limited = timeoutMs >= 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    uint32_t length = 0;
    FrameStatus s = readExactly(fd, reinterpret_cast<char*>(&length), 4, deadline, limited, true);
    if (s != FrameStatus::ok) return s;
    length = ntohl(length);
    // Compared before the buffer is sized. The payload stays unread, so a further readFrame on
    // this socket would take payload bytes for a length.
    if (length > maxBytes) return FrameStatus::tooLarge;
    bytes.assign(length, '\0');
    if (length == 0) return FrameStatus::ok;
    return readExactly(fd, bytes.data(), length, deadline, limited, false);
}

MLError connectionInvalidError() {
    return MLError("NSCocoaErrorDomain", 4099,
                   std::string("The connection to service named ") + kServiceName + " was invalidated.");
}

MLError connectionInterruptedError() {
    return MLError("NSCocoaErrorDomain", 4097,
                   std::string("The connection to service named ") + kServiceName + " was interrupted.");
}

}  // namespace snapshots
