/*
 * Reading goes from a path to a FileWrapper and, for a regular file, on to the data hook; writing
 * runs the same way back and ends in writeReplacingPath. The default data hooks refuse, so a
 * subclass has to supply a hook for each direction it supports. The list of window controllers and
 * each controller's weak back pointer are changed together.
 */
#include "app/session/documents/Document.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

std::string Document::displayName() const {
    if (!fileName_) return "Untitled";
    return fs::path(*fileName_).stem().string();
}

void Document::updateChangeCount(ChangeType change) {
    switch (change) {
        case ChangeType::Done:
            ++changeCount_;
            break;
        case ChangeType::Undone:
            // Undoing past the last save still counts as edited: from 0 one Undone gives -1, and a
            // following Done returns to 0.
            --changeCount_;
            break;
        case ChangeType::Cleared:
            changeCount_ = 0;
            break;
    }
}

bool Document::readFromFile(const std::string& path, const std::string& type) {
    auto w = FileWrapper::readFromPath(path);
    if (!w) return false;
    if ((*w)->isDirectory()) return loadFileWrapperRepresentation(*w, type);
    if ((*w)->isRegularFile()) return loadFileWrapperRepresentation(*w, type);
    return false;
}

bool Document::loadFileWrapperRepresentation(const FileWrapper::Ptr& wrapper, const std::string& type) {
    if (!wrapper || !wrapper->isRegularFile()) return false;
    return loadDataRepresentation(wrapper->regularFileContents(), type);
}

bool Document::loadDataRepresentation(const std::string&, const std::string&) { return false; }

FileWrapper::Ptr Document::fileWrapperRepresentationOfType(const std::string& type) {
    auto data = dataRepresentationOfType(type);
    if (!data) return nullptr;
    auto w = FileWrapper::regularFile(std::move(*data));
    return w;
}

std::optional<std::string> Document::dataRepresentationOfType(const std::string&) { return std::nullopt; }

bool Document::writeToFile(const std::string& path, const std::string& type) {
    auto w = fileWrapperRepresentationOfType(type.empty() ? fileType_ : type);
    if (!w) return false;
    return w->writeReplacingPath(path).has_value();
}

void Document::saveDocumentWithDelegate(SaveCallback completion) {
    // Without a file name nothing is written and the callback gets false; the change count then
    // stays as it was.
    bool ok = fileName_ && writeToFile(*fileName_, fileType_);
    if (ok) updateChangeCount(ChangeType::Cleared);
    if (completion) completion(*this, ok);
}

void Document::canCloseDocumentWithDelegate(CloseCallback callback) {
    if (callback) callback(*this, true);
}

// The handler is called through a copy, because DocumentControllerBase::removeDocument clears
// closeHandler_ while it runs.
void Document::close() {
    auto self = shared_from_this();  // keeps the document alive through its own close
    // Walks a copy, since each removal erases from windowControllers_ and would invalidate the
    // loop's iterators.
    for (auto* wc : std::vector<DocumentWindowController*>(windowControllers_)) removeWindowController(wc);
    // The controller that holds the document lets go of it (and of the handler).
    if (auto handler = closeHandler_) handler(self);
}

void Document::addWindowController(DocumentWindowController* wc) {
    if (!wc || std::find(windowControllers_.begin(), windowControllers_.end(), wc) != windowControllers_.end()) return;
    // A controller shows one document at a time, so it leaves the old one's list before it joins
    // this one.
    if (auto old = wc->document(); old && old.get() != this) old->removeWindowController(wc);
    windowControllers_.push_back(wc);
    // shared_from_this needs the document to be owned by a shared_ptr already.
    wc->setDocument(shared_from_this());
}

void Document::removeWindowController(DocumentWindowController* wc) {
    auto it = std::find(windowControllers_.begin(), windowControllers_.end(), wc);
    if (it == windowControllers_.end()) return;
    windowControllers_.erase(it);
    if (wc->document().get() == this) wc->setDocument(nullptr);
}

const void* Document::windowForSheet() const {
    return windowControllers_.empty() ? nullptr : windowControllers_.front()->window();
}
