/*
 * Keeps one settings package bound to the main window and decides how the next one takes its
 * place. A package opened for display is loaded without a window, then the current document is
 * asked whether it may close, and the answer either moves the window to the new document or closes
 * the new one. No pointer to the current document is stored: it is whichever settings document
 * holds a window controller, so binding and unbinding are what change it.
 */
#include "app/session/settings/MLDocumentController.h"

#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/PLXeditorDocument.h"
#include "foundation/MLPathUtilities.h"
#include "platform/NotificationCenter.h"

#include <fmt/format.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
std::string pathOfFileURL(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return url;
    std::string p = MLPathUtilities::stringByRemovingPercentEscapes(url.substr(scheme.size()));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
std::string nameOf(const std::shared_ptr<Document>& d) { return d ? d->displayName() : std::string("(null)"); }
}  // namespace

MLDocumentController::MLDocumentController() : log_(LogFactory::vc("MLDocumentController")) {
    registerDocumentType(
        {MLSessionSettings::kDocumentType,
         {MLSessionSettings::kPackageExtension},
         [](const std::string& type) -> std::shared_ptr<Document> { return MLSessionSettings::initWithType(type); },
         [](const std::string& path, const std::string& type) -> std::shared_ptr<Document> {
             return MLSessionSettings::initWithContentsOfFile(path, type);
         }});
    registerDocumentType({PLXeditorDocument::kDocumentType,
                          {PLXeditorDocument::kExtension},
                          [](const std::string&) -> std::shared_ptr<Document> { return PLXeditorDocument::init(); },
                          [](const std::string& path, const std::string&) -> std::shared_ptr<Document> {
                              return PLXeditorDocument::initWithContentsOfFile(path);
                          }});
    // Run logs get an extension but no factories; noteNewRecentDocumentURL needs the mapping to
    // recognise them.
    registerDocumentType({kLogFileType, {"mllog"}, nullptr, nullptr});
    // A settings file of the older format: opening one converts it into a package first.
    registerDocumentType({kLegacySettingsType, {"mlss"}, nullptr, nullptr});
}

std::shared_ptr<Document> MLDocumentController::openDocumentWithContentsOfFile(const std::string& path, bool display) {
    std::string type = typeFromFileExtension(fs::path(path).extension().string());
    // Only a settings package opened for display takes over the main window; the rest follows the
    // base class.
    if (!display || type != MLSessionSettings::kDocumentType)
        return DocumentControllerBase::openDocumentWithContentsOfFile(path, display);
    log_.debug(
        fmt::format("openDocumentWithContentsOfFile: {}, {}, shouldDisplay: {}", path, type, display ? "YES" : "NO"));
    auto& main = MainControllerServices::shared().mainWindowController();
    auto current = currentSettingsDocument();
    log_.debug(fmt::format("currentSettingsDocument = {}, mainWindow.document = {}", nameOf(current),
                           nameOf(main.document())));
    // Paths are compared as normalised text, so "/a/./b" equals "/a/b", but symbolic links are not
    // resolved.
    if (current && current->fileName() &&
        fs::path(*current->fileName()).lexically_normal() == fs::path(path).lexically_normal() && main.document())
        return current;
    // Passing false keeps the display step here: the window is attached later by
    // bindMainWindowControllerToSettings.
    auto doc = std::dynamic_pointer_cast<MLSessionSettings>(
        DocumentControllerBase::openDocumentWithContentsOfFile(path, false));
    if (!doc) return nullptr;
    if (!current) {
        bindMainWindowControllerToSettings(doc);
        return doc;
    }
    // The base may answer the document that is already current, which must not be asked to give
    // way to itself.
    if (doc == current) return doc;
    // The answer may come after this method has returned, for instance from a sheet. The captured
    // pointer keeps the new document alive until then, and the caller may hold a document that is
    // not bound yet.
    current->canCloseDocumentWithDelegate([this, doc](Document& previous, bool shouldClose) {
        documentShouldCloseSettingsDocument(previous, shouldClose, doc);
    });
    return doc;
}

std::shared_ptr<Document> MLDocumentController::openDocumentWithContentsOfURL(const std::string& fileURL,
                                                                              bool display) {
    return openDocumentWithContentsOfFile(pathOfFileURL(fileURL), display);
}

void MLDocumentController::documentShouldCloseSettingsDocument(Document& previous, bool shouldClose,
                                                               const std::shared_ptr<MLSessionSettings>& newDocument) {
    log_.debug(fmt::format("shouldCloseSettingsDocument, previousDoc = {}, doc = {}, shouldClose = {}",
                           previous.displayName(), nameOf(newDocument), shouldClose ? 1 : 0));
    if (newDocument.get() == &previous) return;
    // The caller passes only a reference, and unbinding and closing can release other owners, so
    // this holds the document until the end.
    auto keep = previous.shared_from_this();
    if (shouldClose) {
        // The window moves first, so the previous document no longer has it when it closes.
        bindMainWindowControllerToSettings(newDocument);
        previous.close();
    } else if (newDocument) {
        newDocument->close();
    }
}

// A null document only detaches the window from its old document and announces nothing.
void MLDocumentController::bindMainWindowControllerToSettings(const std::shared_ptr<MLSessionSettings>& doc) {
    auto& main = MainControllerServices::shared().mainWindowController();
    if (auto old = main.document()) old->removeWindowController(&main);
    if (!doc) return;
    doc->addWindowController(&main);
    platform::Notification n;
    n.name = kSettingsLoadNotification;
    n.sender = doc.get();
    n.object = doc;
    // Each binding is posted separately, unlike the change notification of the settings, which is
    // coalesced by name.
    platform::NotificationCenter::defaultCenter().enqueue(std::move(n), platform::PostingStyle::AsSoonAsPossible,
                                                          platform::NoCoalescing);
}

void MLDocumentController::noteNewRecentDocumentURL(const std::string& url) {
    std::string path = pathOfFileURL(url);
    fs::path p(path);
    // This works for a package URL ending in a slash because pathOfFileURL trimmed it; otherwise
    // the file name would be empty.
    if (p.filename() == defaultSettingsDocumentName()) return;
    if (typeFromFileExtension(p.extension().string()) == kLogFileType) return;
    if (path.rfind(MLAppSettings::sharedSettings().pathToScheduledCopies(), 0) == 0) return;
    DocumentControllerBase::noteNewRecentDocumentURL(url);
}

// A document still waiting for the close answer has no window controller and is therefore passed
// over.
std::shared_ptr<MLSessionSettings> MLDocumentController::currentSettingsDocument() const {
    for (const auto& d : documents())
        if (d->fileType() == MLSessionSettings::kDocumentType && !d->windowControllers().empty())
            return std::dynamic_pointer_cast<MLSessionSettings>(d);
    return nullptr;
}

bool MLDocumentController::isUsingDefaultSettingsDocument() const {
    auto d = currentSettingsDocument();
    // A missing file name marks the default document because MLSessionSettings clears it after
    // loading from the default path.
    return !d || !d->fileName();
}

std::string MLDocumentController::defaultSettingsDocumentName() const {
    auto ext = fileExtensionsFromType(MLSessionSettings::kDocumentType);
    return ".Default Settings." + (ext.empty() ? std::string(MLSessionSettings::kPackageExtension) : ext.front());
}
