/*
 * Turns the image type and compression picked in a save panel into a file name and a format stored
 * in the settings document. The type is an index into both the extension table and the
 * description-key table, so the two must keep the same order. viewWillMoveToSuperview picks the
 * starting type from the target; it and setASRimageType end in _refreshUI, which works out the
 * selected level and the text before it calls onRefresh. The name is built from the type only when
 * the user confirms.
 */
#include "app/ui/controllers/MLImageSavePanelAccessoryView.h"

#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDisk.h"
#include "foundation/MLDiskVolume.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

const std::vector<std::string>& MLImageSavePanelAccessoryView::compressLevels() {
    // These strings go into the document as they stand and are found again by exact match in
    // _refreshUI, so a reworded entry would leave documents holding the old text with no selected
    // level.
    static const std::vector<std::string> levels{"UDRO", "UDZO", "UDZO -imagekey zlib-level=5",
                                                 "UDZO -imagekey zlib-level=9"};
    return levels;
}

const std::vector<std::string>& MLImageSavePanelAccessoryView::_extensions() {
    static const std::vector<std::string> extensions{"dmg", "sparseimage", "sparsebundle"};
    return extensions;
}

const std::vector<std::string>& MLImageSavePanelAccessoryView::descriptionKeys() {
    static const std::vector<std::string> keys{"MLImageSavePanelReadOnlyDescription",
                                               "MLImageSavePanelSparseImageDescription",
                                               "MLImageSavePanelSparseBundleDescription"};
    return keys;
}

int MLImageSavePanelAccessoryView::_imageTypeForExtension(const std::string& extension) {
    const auto& e = _extensions();
    auto it = std::find(e.begin(), e.end(), extension);
    // The match is exact and minds case: "dmg" gives 0, "DMG" gives 1.
    return it == e.end() ? 1 : static_cast<int>(it - e.begin());
}

std::string MLImageSavePanelAccessoryView::_extensionForImageType(int type) {
    const auto& e = _extensions();
    // setASRimageType stores its tag unchecked, so the range is tested here: a type of -1 or 7
    // gives "sparseimage".
    return type >= 0 && type < static_cast<int>(e.size()) ? e[type] : e[1];
}

MLImageSavePanelAccessoryView::MLImageSavePanelAccessoryView(
    std::function<std::shared_ptr<MLSessionSettings>()> document)
    : document_(std::move(document)) {}

std::shared_ptr<MLSessionSettings> MLImageSavePanelAccessoryView::document() const {
    // Asked again at each call, so the view follows a change of the current document. The result
    // may be null, and callers test it.
    return document_ ? document_() : MainControllerServices::shared().document();
}

void MLImageSavePanelAccessoryView::_refreshUI() {
    auto d = document();
    const auto& levels = compressLevels();
    // Reset first, so that no document or an unlisted format leaves -1 and not the index of an
    // earlier refresh.
    compressionIndex_ = -1;
    if (d) {
        auto it = std::find(levels.begin(), levels.end(), d->ASRimageFileFormat());
        if (it != levels.end()) compressionIndex_ = static_cast<int>(it - levels.begin());
    }
    const auto& keys = descriptionKeys();
    description_ = _imageType >= 0 && _imageType < static_cast<int>(keys.size()) ? localizedString(keys[_imageType])
                                                                                 : std::string();
    if (onRefresh) onRefresh();
}

void MLImageSavePanelAccessoryView::viewWillMoveToSuperview() {
    auto d = document();
    auto* target =
        d && d->targetVolume() ? dynamic_cast<const DiskVolumeCompatible*>(d->targetVolume().get()) : nullptr;
    // An MLDiskVolume gets type 2 even when it says it is a disk image; only other image targets
    // pass on their extension.
    if (target && target->isDiskImage() && !dynamic_cast<const MLDiskVolume*>(d->targetVolume().get()))
        _imageType = _imageTypeForExtension(d->targetVolume()->path().value_or(FileURL()).pathExtension());
    else
        _imageType = 2;
    _refreshUI();
}

void MLImageSavePanelAccessoryView::setASRimageCompression(int index) {
    const auto& levels = compressLevels();
    auto d = document();
    if (!d || index < 0 || index >= static_cast<int>(levels.size())) return;
    d->setASRimageFileFormat(levels[index]);
    // Set directly, since _refreshUI and with it onRefresh do not run on this path.
    compressionIndex_ = index;
}

void MLImageSavePanelAccessoryView::setASRimageType(int tag) {
    _imageType = tag;
    _refreshUI();
}

std::string MLImageSavePanelAccessoryView::panelUserEnteredFilename(const std::string& directory,
                                                                    const std::string& name, bool confirmed) {
    if (!confirmed) return name;
    std::string base = name;
    auto dot = base.rfind('.');
    // Only a known extension is cut. With type 1, "disk.dmg" becomes "disk.sparseimage", "disk.v2"
    // becomes "disk.v2.sparseimage", and ".dmg", whose dot is at 0, becomes ".dmg.sparseimage".
    if (dot != std::string::npos && dot > 0) {
        const auto& e = _extensions();
        if (std::find(e.begin(), e.end(), base.substr(dot + 1)) != e.end()) base.erase(dot);
    }
    std::string withExtension = base + "." + _extensionForImageType(_imageType);
    // The path kept here never gets the "_" that the answer below carries for types other than 0.
    _filename = (fs::path(directory) / withExtension).string();
    return _imageType == 0 ? withExtension : "_" + withExtension;
}

bool MLImageSavePanelAccessoryView::validateMenuItem(int tag) const {
    if (tag != 0) return true;
    auto d = document();
    if (!d || !d->sourceVolume()) return true;
    const auto& source = d->sourceVolume();
    if (!dynamic_cast<const MLDiskVolume*>(source.get())) return false;  // a disk-image file
    auto* v = static_cast<const MLDiskVolume*>(source.get());
    return !v->isDiskImage() && !v->isAPFSFileSystem();
}
