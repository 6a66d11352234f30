#pragma once
// One snapshot of a volume as the service reports it: name, creation time, full
// path and allocated size. Immutable once made; travels in replies as a keyed
// archive under the class name "Snapshot".
#include <chrono>
#include <cstdint>
#include <string>

#include "snapshots/ServiceURL.h"

namespace snapshots {

class Snapshot {
public:
    using Date = std::chrono::system_clock::time_point;

    Snapshot(std::string name, Date created, ServiceURL path, int64_t size);
    // A snapshot without its four values is meaningless.
    Snapshot() = delete;

    const std::string& name() const { return name_; }
    Date created() const { return created_; }
    const ServiceURL& path() const { return path_; }
    int64_t size() const { return size_; }

    // The name alone.
    std::string description() const;
    // "snapshot: NAME, created: DATE, size: SIZE bytes, path: URL".
    std::string debugDescription() const;

    static bool supportsSecureCoding();
    static void setSupportsSecureCoding(bool value);

    bool operator==(const Snapshot&) const = default;

private:
    std::string name_;
    Date created_;
    ServiceURL path_;
    int64_t size_ = 0;
};

// The byte count as a file-size text: "Zero KB", "1 byte", "512 bytes", "16 KB",
// "1.5 MB", "1.23 GB" (decimal units).
std::string fileSizeString(int64_t bytes);

// The date in en_US, long date and full time style, in a zone fixed at the
// current offset from GMT.
std::string snapshotDateText(Snapshot::Date date);

}  // namespace snapshots
