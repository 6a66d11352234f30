/*
 * Edits the list of included scripts in the document's own array. A double click resolves an entry
 * to a path and opens it, while adding has two halves: addSet asks through openPanel_, and
 * addChosenSets stores what comes back. The selection is an index into the array, so setUIstate
 * must follow a change of selectedRow_ to keep the remove button right.
 */
#include "app/ui/controllers/PLXeditorIncludesTabController.h"

#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLAppSettings.h"

using platform::plist::Array;

PLXeditorIncludesTabController::PLXeditorIncludesTabController(PLXeditorDocument::Ptr document, OpenPanel openPanel,
                                                               std::function<const void*()> window)
    : EditorTableTab(std::move(document)), openPanel_(std::move(openPanel)), window_(std::move(window)) {}

void PLXeditorIncludesTabController::awakeFromNib() {
    _searchPaths = PLXeditorDocument::searchPaths();
    selectedRow_.reset();
    setUIstate();
    noteChange();
}

std::string PLXeditorIncludesTabController::entry(size_t row) const {
    // An entry that is not a string reads as empty, just like a row out of range.
    return row < numberOfRows() && includes()[row].isString() ? includes()[row].asString() : std::string();
}

void PLXeditorIncludesTabController::tableSingleClick(std::optional<size_t> row) {
    selectedRow_ = row && *row < numberOfRows() ? row : std::nullopt;
    setUIstate();
    noteChange();
}

void PLXeditorIncludesTabController::tableDoubleClick(size_t row) {
    if (row >= numberOfRows()) return;
    std::string wanted = entry(row);
    // A name that cannot be resolved is tried as it stands, and the alert then shows it unchanged.
    std::string path = PLXeditorDocument::resolveInclude(wanted).value_or(wanted);
    auto* documents = DocumentControllerBase::sharedIfAny();
    // A missing document controller and a failed opening both end in the alert.
    if (documents && documents->openDocumentWithContentsOfFile(path, true)) return;
    AlertRequest alert;
    alert.style = AlertStyle::Warning;
    alert.messageText = "Unable to open included copy script";
    alert.informativeText = "Could not find copy script: " + path;
    alert.buttons = {"OK"};
    alert.window = window_ ? window_() : nullptr;
    AlertPresenter::shared().beginSheet(alert, [](long) {});
}

Array PLXeditorIncludesTabController::includedList() const { return includes(); }

void PLXeditorIncludesTabController::addSet() {
    FilePanelRequest panel;
    panel.title = "Add Copy Scripts";
    panel.asSheet = true;
    panel.directory = MLAppSettings::sharedSettings().pathToCopyScripts();
    panel.fileTypes = {PLXeditorDocument::kExtension};
    if (auto* documents = DocumentControllerBase::sharedIfAny()) {
        auto types = documents->fileExtensionsFromType(PLXeditorDocument::kDocumentType);
        // An empty list does not replace the default extension set above.
        if (!types.empty()) panel.fileTypes = types;
    }
    if (!openPanel_) return;
    openPanel_(panel, [alive = std::weak_ptr(alive_), this](std::optional<std::vector<std::string>> chosen) {
        if (alive.lock()) addChosenSets(chosen);
    });
}

void PLXeditorIncludesTabController::addChosenSets(const std::optional<std::vector<std::string>>& chosen) {
    // Only a missing list means cancelled; an empty one still goes to the document.
    if (!chosen) return;
    _directiveSetDocument->addChosenSets(*chosen);
    setUIstate();
    noteChange();
}

void PLXeditorIncludesTabController::removeSet() {
    if (!selectedRow_ || *selectedRow_ >= numberOfRows()) return;
    _directiveSetDocument->removeSetAtIndex(*selectedRow_);
    // The index would otherwise point at the row that moved up.
    selectedRow_.reset();
    setUIstate();
    noteChange();
}

void PLXeditorIncludesTabController::setUIstate() { removeEnabled_ = selectedRow_.has_value(); }
