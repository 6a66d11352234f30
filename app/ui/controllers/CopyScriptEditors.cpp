/*
 * Keeps one editor per copy script. Once attached, the document controller hands scripts to
 * showDocument, which either raises the script's present editor or builds one, stores it, loads
 * its window and shows it. An editor leaves the list through its onClosed callback, or together
 * with the others in closeAll.
 */
#include "app/ui/controllers/CopyScriptEditors.h"

#include "platform/Dispatch.h"

#include <algorithm>

namespace {
CopyScriptEditors::ViewFactory& viewFactory() {
    static CopyScriptEditors::ViewFactory factory;
    return factory;
}
}  // namespace

void CopyScriptEditors::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }

CopyScriptEditors::~CopyScriptEditors() {
    // The controller's callback captures this, so it is cleared before the editors go.
    detach();
    closeAll();
}

void CopyScriptEditors::attach(DocumentControllerBase& documents) {
    detach();
    documents_ = &documents;
    documents.setDocumentShower(PLXeditorDocument::kDocumentType,
                                [this](const std::shared_ptr<Document>& d) { showDocument(d); });
}

void CopyScriptEditors::detach() {
    if (documents_) documents_->setDocumentShower(PLXeditorDocument::kDocumentType, nullptr);
    documents_ = nullptr;
}

CopyScriptEditorController* CopyScriptEditors::editorForDocument(const Document* document) const {
    for (const auto& e : editors_)
        if (e->directiveSetDocument().get() == document) return e.get();
    return nullptr;
}

void CopyScriptEditors::showDocument(const std::shared_ptr<Document>& document) {
    auto script = std::dynamic_pointer_cast<PLXeditorDocument>(document);
    if (!script) return;
    if (auto* open = editorForDocument(script.get())) {
        open->showWindow();
        return;
    }
    auto editor = std::make_unique<CopyScriptEditorController>(script);
    editor->onClosed = [this](CopyScriptEditorController& closed) {
        auto it = std::find_if(editors_.begin(), editors_.end(), [&](const auto& e) { return e.get() == &closed; });
        if (it == editors_.end()) return;
        // It goes once the call that closed it (its window's own event) has returned.
        std::shared_ptr<CopyScriptEditorController> going(std::move(*it));
        editors_.erase(it);
        platform::dispatch::Queue::main().async([going] {});
    };
    auto* made = editor.get();
    // Stored before its window loads, so a lookup made meanwhile finds it. The raw pointer stays
    // valid because the vector moves the unique_ptr, not the editor.
    editors_.push_back(std::move(editor));
    auto& factory = viewFactory();
    made->windowDidLoad(factory ? factory(*made) : nullptr);
    made->showWindow();
}

void CopyScriptEditors::closeAll() {
    // Their windows go now, while the application that shows them still is.
    auto closing = std::move(editors_);
    editors_.clear();
    for (auto& e : closing) {
        // Without its callback, a closing editor no longer looks itself up in editors_, which is
        // already empty here.
        e->onClosed = nullptr;
        e->close();
    }
}
