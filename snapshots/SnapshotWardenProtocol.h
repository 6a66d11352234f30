#pragma once
// What the snapshot service and its tool share: the service name, the six
// requests and their replies, and how one message crosses the Unix stream
// socket that stands in for the connection: a 4-byte big-endian length, then
// that many bytes of a binary property list. One request frame is answered by
// exactly one reply frame.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/Plist.h"
#include "platform/base/MLError.h"
#include "snapshots/ServiceURL.h"
#include "snapshots/Snapshot.h"

namespace snapshots {

inline constexpr const char* kServiceName = "com.fennik.Mirrorlark.SnapshotWarden";
inline constexpr const char* kNamePrefix = "com.tallowbrook.";

// The requests, in the order of the protocol's method list.
enum class Selector { reportId, listSnapshots, createSnapshot, deleteSnapshot, renameSnapshot, mountSnapshot };
const char* selectorName(Selector s);  // "listSnapshots:detailed:withReply:"
std::optional<Selector> selectorFromName(const std::string& name);

struct Request {
    Selector selector = Selector::reportId;
    ServiceURL volume;      // list, create, delete, rename, mount
    bool detailed = false;  // list
    std::string name;       // create, delete, mount; the old name of rename
    std::string newName;    // rename
    ServiceURL mountPoint;  // mount
};

// Argument 0 of a reply: nothing, a list of snapshots, one snapshot, a text
// (a name or the report id) or a URL.
using ReplyObject = std::variant<std::monostate, std::vector<Snapshot>, Snapshot, std::string, ServiceURL>;

struct Reply {
    ReplyObject object;
    std::optional<MLError> error;
};

// The object classes a reply's argument 0 may hold, by their archived names.
using ClassSet = std::set<std::string>;
// What the tool admits for each request: the declared class plus the widened
// reply classes ("Snapshot" and "NSURL"; only "NSURL" for mount).
ClassSet replyClasses(Selector s);

platform::plist::Value encodeRequest(const Request& r);
// None for a message that is not a well-formed request.
std::optional<Request> decodeRequest(const platform::plist::Value& v);

// What a request may hold once decoded: a selector and up to three texts of
// a path's length in a dictionary and an array, with room to spare. The peer
// writes the bytes, so they are checked against it, strictly, before they are
// decoded.
inline constexpr platform::plist::Budget kRequestBudget{
    .objects = 64, .depth = 8, .expandedBytes = 256 * 1024, .strict = true};
// The request a frame carries, decoded within kRequestBudget; none for
// anything else.
std::optional<Request> decodeRequestFrame(std::string_view bytes);

platform::plist::Value encodeReply(const Reply& r);
// A reply whose object is not of the admitted classes, or is malformed, is an
// error: the connection cannot deliver it.
std::expected<Reply, MLError> decodeReply(const platform::plist::Value& v, const ClassSet& admitted);

platform::plist::Value encodeError(const MLError& e);
std::optional<MLError> decodeError(const platform::plist::Value& v);

// Framing over a connected stream socket.
inline constexpr size_t kMaxFrameBytes = 64u << 20;
enum class FrameStatus { ok, closed, timedOut, failed, tooLarge };
// Writes one frame; false when the peer went away or the write failed.
bool writeFrame(int fd, const std::string& bytes);
// Reads one frame, waiting at most `timeoutMs` for it (negative: no limit).
FrameStatus readFrame(int fd, std::string& bytes, int timeoutMs, size_t maxBytes = kMaxFrameBytes);

// A connection-level error (the connection was refused, broke, or no reply came).
MLError connectionInvalidError();
MLError connectionInterruptedError();

}  // namespace snapshots
