/*
 * Connects one copy script document with its editor window and the three tabs for description,
 * directives and includes. A change in a tab reloads its list where it has one and then refreshes
 * the window's title and edited mark. Saving, reverting and closing first commit or check pending
 * edits as needed, then go on through panels and alerts whose completions test alive_ before they
 * touch the controller. Without a view the document can still be edited and written to a file it
 * already has.
 */
#include "app/ui/controllers/CopyScriptEditorController.h"

#include "app/session/ports/AlertPresenter.h"
#include "app/ui/controllers/MainController.h"
#include "platform/LogChannel.h"
#include "platform/UserDefaults.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {
// The name inside the platform's typographic quotes.
std::string quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }
}  // namespace

// The tabs are built from the member document_, since the parameter of the same origin has been
// moved from; document_ therefore has to be declared ahead of them in the class.
CopyScriptEditorController::CopyScriptEditorController(PLXeditorDocument::Ptr document)
    : document_(std::move(document)),
      description_(document_),
      directives_(document_),
      includes_(
          document_,
          [this](const FilePanelRequest& request,
                 std::function<void(std::optional<std::vector<std::string>>)> completion) {
              // The includes tab gets an answer either way: without a view the panel counts as
              // cancelled.
              if (view_)
                  view_->beginFilePanel(request, true, std::move(completion));
              else
                  completion(std::nullopt);
          },
          [this] { return window(); }) {
    description_.changed = [this] { documentChanged(); };
    directives_.changed = [this] {
        if (view_) view_->reloadDirectives();
        documentChanged();
    };
    includes_.changed = [this] {
        if (view_) view_->reloadIncludes();
        documentChanged();
    };
    // The document is given this controller's plain address, so the destructor has to take it
    // back.
    document_->addWindowController(this);
}

CopyScriptEditorController::~CopyScriptEditorController() {
    if (document_) document_->removeWindowController(this);
}

void CopyScriptEditorController::windowDidLoad(std::unique_ptr<CopyScriptEditorView> view) {
    view_ = std::move(view);
    if (view_) {
        auto saved = platform::UserDefaults::standard().objectForKey(kFrameDefaultsKey);
        if (saved.isString())
            if (auto f = frameFromText(saved.asString())) view_->setFrame(*f);
    }
    description_.directiveSetClassIsComposite();  // a missing class is made here, as the tab loads
    // Both lists take the document's arrays before reloadTabs has the view read them.
    directives_.awakeFromNib();
    includes_.awakeFromNib();
    reloadTabs();
}

// Without a view the controller's own address stands in for the window, so alerts still carry a
// non-null value that is distinct for each editor.
const void* CopyScriptEditorController::window() const {
    return view_ ? view_->windowHandle() : static_cast<const void*>(this);
}

void CopyScriptEditorController::showWindow() {
    if (view_) view_->showWindow();
}

void CopyScriptEditorController::documentChanged() {
    if (view_) view_->setTitle(windowTitle(), document_->isDocumentEdited());
}

void CopyScriptEditorController::reloadTabs() {
    if (!view_) return;
    view_->reloadDescription();
    view_->reloadDirectives();
    view_->reloadIncludes();
    documentChanged();
}

// --- Saving ------------------------------------------------------------------------------------

void CopyScriptEditorController::saveDocument(std::function<void(bool)> done) {
    // Text still being typed in a field has to reach the document before it is written.
    if (view_) view_->commitEditing();
    if (document_->fileName()) {
        writeTo(*document_->fileName(), std::move(done));
        return;
    }
    runSavePanel(std::move(done));
}

void CopyScriptEditorController::saveDocumentAs(std::function<void(bool)> done) {
    if (view_) view_->commitEditing();
    runSavePanel(std::move(done));
}

void CopyScriptEditorController::runSavePanel(std::function<void(bool)> done) {
    // With no window to hold the panel, the save counts as not done.
    if (!view_) {
        if (done) done(false);
        return;
    }
    FilePanelRequest panel;
    panel.save = true;
    panel.asSheet = true;
    panel.title = "Save Copy Script";
    // A standard script is read-only: its copy starts out in the user's folder.
    panel.directory = document_->saveFolder();
    panel.fileName = document_->displayName() + "." + PLXeditorDocument::kExtension;
    panel.fileTypes = {PLXeditorDocument::kExtension};
    view_->beginFilePanel(panel, false,
                          [this, alive = std::weak_ptr(alive_), done](std::optional<std::vector<std::string>> chosen) {
                              // If the controller has gone, done is not called at all; a cancelled
                              // panel, by contrast, reports false.
                              if (!alive.lock()) return;
                              if (!chosen || chosen->empty()) {
                                  if (done) done(false);
                                  return;
                              }
                              fs::path path = chosen->front();
                              // The extension is appended, not exchanged: a chosen "notes.txt"
                              // keeps its ".txt" and gets the script extension after it.
                              if (path.extension() != std::string(".") + PLXeditorDocument::kExtension)
                                  path += std::string(".") + PLXeditorDocument::kExtension;
                              writeTo(path.string(), done);
                          });
}

// The document takes the new name and loses its edited mark only after the write succeeded. A
// failed save leaves it edited under its old name, shows an alert and reports false through done.
void CopyScriptEditorController::writeTo(const std::string& path, std::function<void(bool)> done) {
    bool written = document_->writeToFile(path, PLXeditorDocument::kDocumentType);
    if (written) {
        document_->setFileName(path);
        document_->updateChangeCount(Document::ChangeType::Cleared);
        documentChanged();
    } else {
        alertFailure("The document " + quoted(fs::path(path).stem().string()) + " could not be saved.");
    }
    if (done) done(written);
}

void CopyScriptEditorController::alertFailure(const std::string& message) {
    AlertRequest alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = message;
    alert.buttons = {"OK"};
    alert.window = window();
    AlertPresenter::shared().beginSheet(alert, [](long) {});
}

void CopyScriptEditorController::revertDocumentToSaved() {
    // A document that was never saved has no file to go back to.
    if (!document_->fileName()) return;
    AlertRequest question;
    question.style = AlertStyle::Warning;
    question.messageText = "Do you want to revert to the most recently saved version of the document " +
                           quoted(document_->displayName()) + "?";
    question.informativeText = "Your current changes will be lost.";
    question.buttons = {"Revert", "Cancel"};
    question.window = window();
    AlertPresenter::shared().beginSheet(question, [this, alive = std::weak_ptr(alive_)](long response) {
        // Only Revert goes on; Cancel leaves the document and its changes as they are.
        if (!alive.lock() || response != kAlertFirstButtonReturn) return;
        if (!document_->revertToSaved()) {
            alertFailure("The document " + quoted(document_->displayName()) + " could not be reverted.");
            return;
        }
        // The tabs take the document's new arrays.
        directives_.awakeFromNib();
        includes_.awakeFromNib();
        reloadTabs();
    });
}

bool CopyScriptEditorController::validateMenuItem(const std::string& title) const {
    // Reverting is offered only when there is a file and something to lose; every other title is
    // enabled.
    if (title == "Revert to Saved") return document_->fileName() && document_->isDocumentEdited();
    return true;
}

// --- Closing -----------------------------------------------------------------------------------

void CopyScriptEditorController::performClose() {
    if (closed_) return;
    // Committed before the test below, so that a field still being edited counts as a change and
    // brings up the question.
    if (view_) view_->commitEditing();
    if (!document_->isDocumentEdited()) {
        close();
        return;
    }
    AlertRequest question;
    question.style = AlertStyle::Warning;
    question.messageText =
        "Do you want to save the changes made to the document " + quoted(document_->displayName()) + "?";
    question.informativeText = "Your changes will be lost if you don\u2019t save them.";
    question.buttons = {"Save", "Don't Save", "Cancel"};
    question.window = window();
    AlertPresenter::shared().beginSheet(question, [this, alive = std::weak_ptr(alive_)](long response) {
        if (!alive.lock()) return;
        if (response == kAlertFirstButtonReturn) {
            // The window closes only once the save has succeeded. A cancelled save panel or a
            // failed write reports false and leaves the editor open, as Cancel does.
            saveDocument([this, alive](bool saved) {
                if (alive.lock() && saved) close();
            });
        } else if (response == kAlertSecondButtonReturn) {
            close();
        }
    });
}

void CopyScriptEditorController::close() {
    if (closed_) return;
    // Set before the rest, so a second call made while closing is under way returns at once.
    closed_ = true;
    if (view_) {
        view_->commitEditing();
        // The frame is stored while the window is still open to be measured.
        windowFrameDidChange();
    }
    // Holds the document until this method ends, even if other references to it are dropped while
    // it closes.
    auto keep = document_;
    document_->close();
    if (view_) view_->closeWindow();
    // Called last, when both the document and the window have been closed.
    if (onClosed) onClosed(*this);
}

// Stores the frame as text under the key windowDidLoad reads, so the next editor opens where this
// one was last placed. A failed write is logged and otherwise ignored.
void CopyScriptEditorController::windowFrameDidChange() {
    if (!view_) return;
    if (auto w = platform::UserDefaults::standard().setObject(frameText(view_->frame()), kFrameDefaultsKey); !w)
        platform::LogChannel::writeSystemLog(platform::LogLevel::Error,
                                             "Unable to save the editor's frame: " + w.error().describe());
}
