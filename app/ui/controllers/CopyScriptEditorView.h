#pragma once
// What the copy-script editor's controller asks of its window. The Qt window
// implements it; tests give the controller a recording one.
#include "app/ui/controllers/MainWindowView.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class CopyScriptEditorView {
public:
    virtual ~CopyScriptEditorView() = default;

    // The document's name; `edited` marks unsaved changes.
    virtual void setTitle(const std::string& title, bool edited) = 0;
    // Each tab shows its controller's state again.
    virtual void reloadDescription() = 0;
    virtual void reloadDirectives() = 0;
    virtual void reloadIncludes() = 0;
    // An open panel (several files when `multiple`) or a save panel as a
    // sheet on the window; `completion` runs once with the chosen paths, none
    // when it was cancelled.
    virtual void beginFilePanel(const FilePanelRequest& request, bool multiple,
                                std::function<void(std::optional<std::vector<std::string>>)> completion) = 0;
    // An edit in progress (a cell, a text field) goes into the document.
    virtual void commitEditing() = 0;
    virtual WindowFrame frame() const = 0;
    virtual void setFrame(const WindowFrame& frame) = 0;
    virtual void showWindow() = 0;
    virtual void closeWindow() = 0;
    // The window sheets are shown on.
    virtual const void* windowHandle() const = 0;
};
