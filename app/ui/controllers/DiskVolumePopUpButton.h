#pragma once
// A menu of volumes (the source or target menu of the main window), without
// any widget: its items, each standing for a volume or a disk-image file, the
// "Disk Image..." item that stands last, the selection, and whether the
// Option key (Alt here) was held when the menu was last opened. Every change
// is shown through the display function the window gives.
#include "app/ui/controllers/MainWindowView.h"
#include "foundation/FileURL.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLDisk;

class DiskVolumePopUpButton {
public:
    static constexpr const char* kDiskImageTitle = "Disk Image...";
    // How the menu is shown: its items and the selected index (-1: none).
    using Display = std::function<void(const std::vector<PopupItem>& items, int selected)>;

    explicit DiskVolumePopUpButton(Display display = {}) : display_(std::move(display)) {}
    void setDisplay(Display display) { display_ = std::move(display); }

    // "%@\nUnmounted disk image" for a disk-image file, the volume's facts
    // otherwise.
    static std::string toolTipForDiskVolume(const MLDisk& volume);
    // The item of a volume: its name and, but for a disk-image file, its
    // capacity in brackets; dark grey for a foreign file system.
    static PopupItem itemForVolume(const MLDisk& volume);
    // Whether two disks are the same item: equal volumes, or the same object.
    static bool representsSame(const MLDisk* a, const MLDisk* b);

    // Nothing when an item already represents the volume.
    void insertVolume(std::shared_ptr<MLDisk> volume, int index);
    void addVolume(std::shared_ptr<MLDisk> volume) { insertVolume(std::move(volume), numberOfItems()); }
    // An item that stands for no volume ("Disk Image..."), at the end.
    void addItemWithTitle(const std::string& title, const std::string& icon = {});
    void setImageForItemWithTitle(const std::string& icon, const std::string& title);
    void removeAllItems();
    void removeVolumeAtIndex(int index);
    // The first item whose volume's path is `url`.
    void removeVolumeForPath(const FileURL& url);
    // The first item whose volume's mount path is `mountPath`.
    void removeVolumeForMountPath(const std::string& mountPath);
    // Selects the item of the volume; nothing selected when none represents it.
    void selectItemWithVolume(const MLDisk* volume);
    void selectItemAtIndex(int index);
    // -1 for no volume or when no item represents it.
    int indexOfItemWithVolume(const MLDisk* volume) const;
    std::shared_ptr<MLDisk> volumeOfSelectedItem() const { return volumeAtIndex(selected_); }
    std::shared_ptr<MLDisk> volumeAtIndex(int index) const;

    int numberOfItems() const { return static_cast<int>(entries_.size()); }
    int indexOfSelectedItem() const { return selected_; }
    std::string titleOfSelectedItem() const;
    std::string titleOfItemAtIndex(int index) const;
    std::vector<PopupItem> items() const;

    // The control's own tool tip.
    void setToolTip(std::string toolTip) { toolTip_ = std::move(toolTip); }
    const std::string& toolTip() const { return toolTip_; }

    // The menu is opening: records whether the Option key is held.
    void mouseDown(bool optionKeyHeld) { optionKeyDown_ = optionKeyHeld; }
    // The window's menu validation: whether a volume's item is enabled,
    // asked for each volume's item whenever the menu is shown.
    void setValidator(std::function<bool(const MLDisk&)> validate) { validate_ = std::move(validate); }
    bool optionKeyDown() const { return optionKeyDown_; }

    // Shows the menu as it is now.
    void update();

private:
    struct Entry {
        PopupItem item;
        std::shared_ptr<MLDisk> volume;
    };
    Display display_;
    std::function<bool(const MLDisk&)> validate_;
    std::vector<Entry> entries_;
    int selected_ = -1;
    std::string toolTip_;
    bool optionKeyDown_ = false;
};
