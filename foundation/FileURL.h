#pragma once
// A file URL as the volume model hands it around: a file-system path, with a
// trailing slash when it names a directory (the form volume roots take).
#include <optional>
#include <string>

struct FileURL {
    std::string path;  // absolute path; "/x/" for a directory URL

    FileURL() = default;
    explicit FileURL(std::string p) : path(std::move(p)) {}
    // The URL of a directory: the path with exactly one trailing slash.
    static FileURL directory(const std::string& p);

    // "file://" + the percent-escaped path, e.g. file:///media/Backup%20Disk/
    std::string absoluteString() const;
    // The path without its trailing slash ("/" stays "/").
    std::string fileSystemPath() const;
    std::string lastPathComponent() const;
    // The text after the last "." of the last component, or empty.
    std::string pathExtension() const;
    // The last component without its extension.
    std::string nameWithoutExtension() const;
    // This URL with a relative path appended.
    FileURL appending(const std::string& component) const;

    bool operator==(const FileURL& o) const { return path == o.path; }
    bool operator<(const FileURL& o) const { return path < o.path; }
};
