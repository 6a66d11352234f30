#pragma once
// What the save panel of a new target image adds below its file list: the
// image type (read-only, sparse image, sparse bundle), the compression of a
// read-only image and the type's description. This is its display-free half:
// the choices and the name they give the image; the panel's widget shows it
// and forwards the user's picks. The settings are those of the current
// settings document.
//
// Types and their extensions: 0 "dmg" (read-only; a squashfs image here),
// 1 "sparseimage", 2 "sparsebundle".
#include <functional>
#include <memory>
#include <string>
#include <vector>

class MLSessionSettings;

class MLImageSavePanelAccessoryView {
public:
    // The formats of a read-only image, by compression index.
    static const std::vector<std::string>& compressLevels();
    static const std::vector<std::string>& _extensions();
    // The index of the extension; 1 (sparse image) for any other.
    static int _imageTypeForExtension(const std::string& extension);
    static std::string _extensionForImageType(int type);
    // The description key of each type.
    static const std::vector<std::string>& descriptionKeys();

    // `document`: where the settings come from (default: the main controller's document).
    explicit MLImageSavePanelAccessoryView(std::function<std::shared_ptr<MLSessionSettings>()> document = {});

    // The panel is about to show the accessory: the type follows the current
    // target image's extension, else the sparse bundle.
    void viewWillMoveToSuperview();
    // The compression pop-up's action: the document's format becomes the
    // format at that index (an index outside the four changes nothing).
    void setASRimageCompression(int index);
    // The type pop-up's action, with the chosen item's tag.
    void setASRimageType(int tag);
    // The panel's delegate when the user confirms a name: the name with the
    // chosen type's extension (one of the three it had goes), the full path
    // kept as filename(); the panel is answered with the name for the
    // read-only type, with "_" and the name for the others.
    std::string panelUserEnteredFilename(const std::string& directory, const std::string& name, bool confirmed);
    const std::string& filename() const { return _filename; }
    void _setFilename(std::string f) { _filename = std::move(f); }
    // An item with a non-zero tag is always enabled; the read-only type only
    // when the source is neither a disk image nor on APFS.
    bool validateMenuItem(int tag) const;

    // What the widget shows, as _refreshUI leaves it.
    int imageType() const { return _imageType; }
    int selectedCompressionIndex() const { return compressionIndex_; }  // -1: none
    const std::string& descriptionText() const { return description_; }
    bool compressionEnabled() const { return _imageType == 0; }
    // Called after every refresh (the widget redraws).
    std::function<void()> onRefresh;

    void _refreshUI();

private:
    std::shared_ptr<MLSessionSettings> document() const;

    std::function<std::shared_ptr<MLSessionSettings>()> document_;
    std::string _filename;
    int _imageType = 2;
    int compressionIndex_ = -1;
    std::string description_;
};
