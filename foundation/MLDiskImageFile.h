#pragma once
// A disk-image file that stands in for a volume as a copy's source or target.
// It never attaches or mounts the image: what a mounted volume would report it
// answers with fixed values or, for the mount point, predicts from the volumes
// mounted now. Images order by the text of their paths.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DiskVolumeCompatible.h"
#include "foundation/FileURL.h"
#include "foundation/MLDisk.h"

class MLDiskImageFile final : public MLDisk, public DiskVolumeCompatible {
public:
    // The file need not exist.
    explicit MLDiskImageFile(FileURL url) : path_(std::move(url)) {}
    static std::shared_ptr<MLDiskImageFile> initWithImagePath(const FileURL& url) {
        return std::make_shared<MLDiskImageFile>(url);
    }
    // The image that bookmark data resolves to; none (logged) when it does not resolve.
    static std::shared_ptr<MLDiskImageFile> initWithBookmark(const std::vector<uint8_t>& data);

    // MLDisk
    std::string name() const override;  // file name without extension
    std::optional<FileURL> path() const override { return path_; }
    void setPath(std::optional<FileURL> p) { path_ = std::move(p); }
    std::optional<std::string> icon() const override;
    std::string info() const override;
    bool isReady() const override;

    // Bookmark data of the file, made anew at each call; none (logged) on failure.
    std::optional<std::vector<uint8_t>> bookmark() const;

    std::string description() const;
    std::string debugDescription() const { return description(); }
    size_t hash() const;  // the URL's hash; equality stays identity

    // DiskVolumeCompatible
    bool isDiskImage() const override { return true; }
    std::optional<FileURL> imagePath() const override { return path_; }
    std::optional<std::string> mountPath() const override;  // predicted
    bool isWritable() const override;                       // NO for ".dmg" only
    bool isTimeMachineVolume() const override { return false; }
    bool isForeignFileSystem() const override { return false; }
    std::optional<std::vector<uint8_t>> volumeIdentifier() const override;
    bool isUnMountable() const override { return true; }
    bool isBootVolume() const override { return false; }

    // The predicted mount path of the image's Data volume.
    std::string predictedDataVolumeMountPath() const;

    friend bool operator<(const MLDiskImageFile& a, const MLDiskImageFile& b) {
        return a.path_.value_or(FileURL()).fileSystemPath() < b.path_.value_or(FileURL()).fileSystemPath();
    }

private:
    std::string predictedMountPath(const std::string& n) const;
    std::optional<FileURL> path_;
};
