#pragma once
// The window controller of one copy script ("Editor"): three tabs
// (description, directives, includes) over the document's dictionary, the
// window's title and edited mark, its saved frame ("Editor Window Frame"),
// saving (a script without a file, such as a standard one, is saved under a
// new name in the user's "Copy Scripts"), reverting, and the save question
// when a window with unsaved changes closes. Nothing here waits: panels and
// questions answer through completions.
#include "app/session/documents/Document.h"
#include "app/session/settings/PLXeditorDocument.h"
#include "app/ui/controllers/CopyScriptEditorView.h"
#include "app/ui/controllers/PLXeditorDescriptionTabController.h"
#include "app/ui/controllers/PLXeditorDirectivesTabController.h"
#include "app/ui/controllers/PLXeditorIncludesTabController.h"

#include <functional>
#include <memory>
#include <string>

class CopyScriptEditorController : public DocumentWindowController {
public:
    static constexpr const char* kWindowNibName = "Editor";
    static constexpr const char* kFrameAutosaveName = "Editor Window Frame";
    // The user default the frame is kept under.
    static constexpr const char* kFrameDefaultsKey = "NSWindow Frame Editor Window Frame";

    explicit CopyScriptEditorController(PLXeditorDocument::Ptr document);
    ~CopyScriptEditorController() override;
    CopyScriptEditorController(const CopyScriptEditorController&) = delete;
    CopyScriptEditorController& operator=(const CopyScriptEditorController&) = delete;

    // The window is loaded: its saved frame, its title, the tabs.
    void windowDidLoad(std::unique_ptr<CopyScriptEditorView> view);
    CopyScriptEditorView* view() const { return view_.get(); }
    const void* window() const override;
    void showWindow();

    const PLXeditorDocument::Ptr& directiveSetDocument() const { return document_; }
    PLXeditorDescriptionTabController& descriptionTab() { return description_; }
    PLXeditorDirectivesTabController& directivesTab() { return directives_; }
    PLXeditorIncludesTabController& includesTab() { return includes_; }
    std::string windowTitle() const { return document_->displayName(); }

    // Save: to the document's file, or through the save panel when it has
    // none. `done` gets whether the document was written.
    void saveDocument(std::function<void(bool saved)> done = {});
    void saveDocumentAs(std::function<void(bool saved)> done = {});
    // Back to the file's contents, after a question.
    void revertDocumentToSaved();
    bool validateMenuItem(const std::string& title) const;

    // The close button: closes, or first asks whether to save unsaved changes.
    void performClose();
    // Closes the window and the document without a question.
    void close();
    // The window moved or changed its size: the frame is saved.
    void windowFrameDidChange();

    // The editor is closed (its owner lets go of it).
    std::function<void(CopyScriptEditorController&)> onClosed;

private:
    void documentChanged();
    void reloadTabs();
    void runSavePanel(std::function<void(bool)> done);
    void writeTo(const std::string& path, std::function<void(bool)> done);
    void alertFailure(const std::string& message);

    PLXeditorDocument::Ptr document_;
    std::unique_ptr<CopyScriptEditorView> view_;
    PLXeditorDescriptionTabController description_;
    PLXeditorDirectivesTabController directives_;
    PLXeditorIncludesTabController includes_;
    bool closed_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
