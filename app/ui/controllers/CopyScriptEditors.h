#pragma once
// The open copy-script editors: showing a copy script makes its editor (its
// window from the installed view factory) or brings the one it has to the
// front. The application's document controller shows copy scripts through
// this once attached.
#include "app/session/documents/DocumentControllerBase.h"
#include "app/ui/controllers/CopyScriptEditorController.h"

#include <functional>
#include <memory>
#include <vector>

class CopyScriptEditors {
public:
    // Makes an editor's window ("loading the interface file"); the application
    // installs its widget. Without a factory an editor has no window.
    using ViewFactory = std::function<std::unique_ptr<CopyScriptEditorView>(CopyScriptEditorController&)>;
    static void setViewFactory(ViewFactory factory);

    CopyScriptEditors() = default;
    ~CopyScriptEditors();
    CopyScriptEditors(const CopyScriptEditors&) = delete;
    CopyScriptEditors& operator=(const CopyScriptEditors&) = delete;

    // Copy scripts that `documents` displays open here.
    void attach(DocumentControllerBase& documents);
    void detach();

    void showDocument(const std::shared_ptr<Document>& document);
    CopyScriptEditorController* editorForDocument(const Document* document) const;
    const std::vector<std::unique_ptr<CopyScriptEditorController>>& editors() const { return editors_; }
    // Closes every editor without a question.
    void closeAll();

private:
    DocumentControllerBase* documents_ = nullptr;
    std::vector<std::unique_ptr<CopyScriptEditorController>> editors_;
};
