#pragma once
// What the main window's controller asks of its window. The Qt window
// implements it; tests give the controller a recording one, so the
// controller runs without a display.
#include <functional>
#include <optional>
#include <string>
#include <vector>

class MLImageSavePanelAccessoryView;

// A window's place as the saved-frame text holds it: the frame, then the
// screen's visible frame, in screen points with the origin at the bottom left.
struct WindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
    int screenX = 0, screenY = 0, screenWidth = 0, screenHeight = 0;
    bool operator==(const WindowFrame&) const = default;
};

// One item of a pop-up menu of the window.
struct PopupItem {
    enum class Kind { Item, Header, Separator };
    Kind kind = Kind::Item;
    std::string title;
    std::string representedPath;  // the copy script's path, the volume's mount path
    bool enabled = true;
    bool dimmed = false;  // drawn in dark grey (a volume with a foreign file system)
    std::string toolTip;
    std::string icon;  // a freedesktop icon name; none: a blank image of the item's size
};

// An open or save panel the window shows for a choice of the controller.
struct FilePanelRequest {
    bool save = false;
    bool asSheet = false;  // on the main window; else application-modal
    std::string title;
    std::string directory;               // where it starts
    std::string fileName;                // the name it proposes or selects
    std::vector<std::string> fileTypes;  // extensions without the dot; none: any file
    bool canChooseDirectories = false;   // open panel: folders instead of files
    // The new-image accessory below a save panel (the panel's delegate too).
    MLImageSavePanelAccessoryView* accessory = nullptr;
};
// What the user confirmed: the panel's folder and the name chosen or typed in it.
struct FilePanelResult {
    std::string directory;
    std::string name;
    std::string path() const {
        return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
    }
};

class MainWindowView {
public:
    virtual ~MainWindowView() = default;

    // The source, target and copy-script menus, together.
    virtual void setPopupsEnabled(bool enabled) = 0;
    virtual void setSourceItems(const std::vector<PopupItem>& items, int selected) = 0;
    virtual void setTargetItems(const std::vector<PopupItem>& items, int selected) = 0;
    virtual void setCopyScriptItems(const std::vector<PopupItem>& items, int selected) = 0;
    virtual void setElapsedTimeHidden(bool hidden) = 0;
    // The information area's height (its width stays); the window follows.
    virtual void setInformationAreaHeight(int height) = 0;
    // Shows a view of the information area; once it is on screen the window
    // tells the controller (informationViewDidAppear).
    virtual void showInformationView(int index) = 0;
    virtual WindowFrame frame() const = 0;
    virtual void setFrame(const WindowFrame& frame) = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void orderFront() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    // Asks for the user's attention until the user turns to the window.
    virtual void requestUserAttention() = 0;
    // The window sheets are shown on.
    virtual const void* windowHandle() const = 0;

    // --- Volume and copy-script choices ---
    // The source and target menus' own tool tips.
    virtual void setSourceToolTip(const std::string& toolTip) = 0;
    virtual void setTargetToolTip(const std::string& toolTip) = 0;
    virtual void setVolumeMenusEnabled(bool enabled) = 0;
    virtual bool volumeMenusEnabled() const = 0;
    virtual void setCopyScriptMenuEnabled(bool enabled) = 0;
    // Shows the panel; `completion` runs once, with none when it was cancelled.
    virtual void beginFilePanel(const FilePanelRequest& request,
                                std::function<void(std::optional<FilePanelResult>)> completion) = 0;
    // The elapsed-time label's text.
    virtual void setElapsedTimeText(const std::string& text) = 0;
};
