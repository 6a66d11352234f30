#pragma once
// Keyed archives of a reply's object ("$archiver"/"$top"/"$objects" form, root
// under "root"): a `Snapshot` is stored under its plain class name "Snapshot"
// with the keys "name", "date", "path" (objects) and "size" (integer), beside
// the platform's own classes NSArray, NSString, NSDate and NSURL.
#include <expected>
#include <optional>
#include <string>

#include "platform/Plist.h"
#include "platform/base/MLError.h"
#include "snapshots/SnapshotWardenProtocol.h"

namespace snapshots {

// The archive of a reply object as a property-list dictionary (monostate: an
// archive whose root is $null).
platform::plist::Value archiveObject(const ReplyObject& object);

// The object of an archive, admitting only the classes in `admitted` (plus
// the classes a Snapshot holds). A Snapshot without "name", "date" or "path",
// or with another class under one of them, decodes to no object (monostate);
// one without "size" has size 0. A class that is not admitted, or an archive
// that is not well formed, is an error.
std::expected<ReplyObject, MLError> unarchiveObject(const platform::plist::Value& archive, const ClassSet& admitted);

}  // namespace snapshots
