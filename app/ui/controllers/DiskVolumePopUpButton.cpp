/*
 * Builds and maintains the entries of a volume menu, pairing each displayed item with the disk it
 * stands for, or with null for a plain titled item. Insertion and removal shift the selected index
 * so that it keeps pointing at the same entry, with -1 for no selection. Nothing reaches the
 * display function until update is called, so callers can make several changes and then show them
 * once.
 */
#include "app/ui/controllers/DiskVolumePopUpButton.h"

#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/NumberText.h"

#include <fmt/format.h>

namespace {

const DiskVolumeCompatible* compatible(const MLDisk& d) { return dynamic_cast<const DiskVolumeCompatible*>(&d); }
// An image file offers the compatible interface without being an MLDiskVolume; a disk that is
// neither does not count as one.
bool isImageFile(const MLDisk& d) { return !dynamic_cast<const MLDiskVolume*>(&d) && compatible(d); }
// An unknown size is shown as zero bytes.
std::string sizeText(std::optional<int64_t> bytes) { return fileSizeString(bytes.value_or(0)); }

}  // namespace

std::string DiskVolumePopUpButton::toolTipForDiskVolume(const MLDisk& volume) {
    auto* v = dynamic_cast<const MLDiskVolume*>(&volume);
    if (!v) return fmt::format("{}\nUnmounted disk image", volume.name());
    return fmt::format("{} ({})\n{} volume\n{} used, {} available\n{} as {}{}", v->name(),
                       v->deviceProtocol().value_or(""), sizeText(v->volumeTotalCapacity()),
                       sizeText(v->volumeUsedCapacity()), sizeText(v->volumeAvailableCapacity()),
                       v->isForeignFileSystem() ? "Not Formatted" : "Formatted",
                       v->volumeFormatDescription().value_or(""), v->isWritable() ? "" : "\nVolume is Read Only");
}

PopupItem DiskVolumePopUpButton::itemForVolume(const MLDisk& volume) {
    PopupItem item;
    item.title = volume.name();
    auto* c = compatible(volume);
    // The title carries a capacity only when the disk has the compatible interface and is no image
    // file; otherwise it stays the bare name.
    if (!isImageFile(volume) && c)
        item.title = fmt::format("{} [{}]", volume.name(), sizeText(c->volumeTotalCapacity()));
    item.dimmed = c && c->isForeignFileSystem();
    if (c) item.representedPath = c->mountPath().value_or("");
    // The mount path is preferred; without one, the item falls back to the disk's own path.
    if (item.representedPath.empty())
        if (auto p = volume.path()) item.representedPath = p->fileSystemPath();
    item.icon = volume.icon().value_or("");
    item.toolTip = toolTipForDiskVolume(volume);
    return item;
}

bool DiskVolumePopUpButton::representsSame(const MLDisk* a, const MLDisk* b) {
    if (!a || !b) return false;
    if (a == b) return true;
    auto* va = dynamic_cast<const MLDiskVolume*>(a);
    auto* vb = dynamic_cast<const MLDiskVolume*>(b);
    // Separate objects match only when both are MLDiskVolume and compare equal, so two objects for
    // one image file count as different items. Null matches nothing, which keeps volume-less
    // entries out of volume lookups.
    return va && vb && *va == *vb;
}

void DiskVolumePopUpButton::insertVolume(std::shared_ptr<MLDisk> volume, int index) {
    if (!volume || indexOfItemWithVolume(volume.get()) >= 0) return;
    // An index outside the menu goes to the nearest end: with three items, 10 becomes 3 and -1
    // becomes 0.
    index = std::clamp(index, 0, numberOfItems());
    // Braced initialisers run left to right, so the item is built from the volume before the
    // pointer is moved away.
    entries_.insert(entries_.begin() + index, Entry{itemForVolume(*volume), std::move(volume)});
    // An insertion at or before the selected entry pushes it down: with 2 selected, inserting at 1
    // makes it 3. A selection of -1 is below any clamped index and stays.
    if (selected_ >= index) ++selected_;
}

void DiskVolumePopUpButton::addItemWithTitle(const std::string& title, const std::string& icon) {
    PopupItem item;
    item.title = title;
    item.icon = icon;
    // The null volume marks an item that stands for no disk. addVolume also appends, so a volume
    // has to be inserted at a lower index for this item to remain last.
    entries_.push_back({item, nullptr});
}

void DiskVolumePopUpButton::setImageForItemWithTitle(const std::string& icon, const std::string& title) {
    for (auto& e : entries_)
        if (e.item.title == title) {
            e.item.icon = icon;
            return;
        }
}

void DiskVolumePopUpButton::removeAllItems() {
    entries_.clear();
    selected_ = -1;
}

void DiskVolumePopUpButton::removeVolumeAtIndex(int index) {
    if (index < 0 || index >= numberOfItems()) return;
    entries_.erase(entries_.begin() + index);
    // With 3 selected, removing entry 1 moves the selection to 2, while removing entry 3 itself
    // leaves nothing selected.
    if (selected_ == index)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
}

void DiskVolumePopUpButton::removeVolumeForPath(const FileURL& url) {
    for (int i = 0; i < numberOfItems(); ++i) {
        auto p = entries_[i].volume ? entries_[i].volume->path() : std::nullopt;
        // Returning straight after the removal matters, since the entries behind it have shifted
        // and the loop index no longer fits them.
        if (p && p->fileSystemPath() == url.fileSystemPath()) return removeVolumeAtIndex(i);
    }
}

void DiskVolumePopUpButton::removeVolumeForMountPath(const std::string& mountPath) {
    for (int i = 0; i < numberOfItems(); ++i) {
        auto* c = entries_[i].volume ? compatible(*entries_[i].volume) : nullptr;
        // A disk without a mount path never matches, not even an empty string, because an empty
        // optional differs from every string.
        if (c && c->mountPath() == mountPath) return removeVolumeAtIndex(i);
    }
}

void DiskVolumePopUpButton::selectItemWithVolume(const MLDisk* volume) { selected_ = indexOfItemWithVolume(volume); }

void DiskVolumePopUpButton::selectItemAtIndex(int index) {
    // An index out of range clears the selection instead of keeping the old one.
    selected_ = index >= 0 && index < numberOfItems() ? index : -1;
}

int DiskVolumePopUpButton::indexOfItemWithVolume(const MLDisk* volume) const {
    if (!volume) return -1;
    for (int i = 0; i < numberOfItems(); ++i)
        if (representsSame(entries_[i].volume.get(), volume)) return i;
    return -1;
}

std::shared_ptr<MLDisk> DiskVolumePopUpButton::volumeAtIndex(int index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return entries_[index].volume;
}

std::string DiskVolumePopUpButton::titleOfItemAtIndex(int index) const {
    // The range check also covers -1, so asking for the selected title with no selection gives an
    // empty string.
    return index >= 0 && index < numberOfItems() ? entries_[index].item.title : std::string();
}

std::string DiskVolumePopUpButton::titleOfSelectedItem() const { return titleOfItemAtIndex(selected_); }

std::vector<PopupItem> DiskVolumePopUpButton::items() const {
    std::vector<PopupItem> out;
    for (const auto& e : entries_) out.push_back(e.item);
    return out;
}

void DiskVolumePopUpButton::update() {
    for (auto& e : entries_)
        if (e.volume && validate_) e.item.enabled = validate_(*e.volume);
    if (display_) display_(items(), selected_);
}
