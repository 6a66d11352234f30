#pragma once
// A file URL as the snapshot service and its tool pass it around: made from a
// file-system path, printed as its absolute string ("file:///mnt/Data/"), and
// turned back into a path on the other side of the connection.
#include <optional>
#include <string>

namespace snapshots {

class ServiceURL {
public:
    ServiceURL() = default;
    // Relative paths are taken from the current folder; a path naming a
    // directory (or `isDirectory`) ends with "/" as directory URLs do.
    static ServiceURL fromPath(const std::string& path);
    static ServiceURL fromPath(const std::string& path, bool isDirectory);
    // Parses "file://" + percent-encoded absolute path; anything else is none.
    static std::optional<ServiceURL> fromString(const std::string& text);

    const std::string& path() const { return path_; }  // without the trailing "/"
    bool isDirectory() const { return directory_; }
    std::string absoluteString() const;  // also the URL's description
    bool empty() const { return path_.empty(); }
    bool operator==(const ServiceURL&) const = default;

private:
    std::string path_;
    bool directory_ = false;
};

}  // namespace snapshots
