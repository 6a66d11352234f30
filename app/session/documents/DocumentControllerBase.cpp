/*
 * Keeps the open documents alive through shared pointers and finds types, documents and showers by
 * linear search. Opening a path first looks for an open document of that file, then picks a type
 * by extension, lets that type's maker read the file, and adds the result to the documents and the
 * recent list. Each added document gets a close handler that leads back to removeDocument, so the
 * handlers must not outlive the controller.
 */
#include "app/session/documents/DocumentControllerBase.h"

#include "foundation/MLPathUtilities.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
std::atomic<DocumentControllerBase*> gShared{nullptr};

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Works on the text alone: "/a/./b/../c" becomes "/a/c", but links are not resolved and a relative
// path is not made absolute.
std::string normalized(const std::string& p) { return fs::path(p).lexically_normal().string(); }
}  // namespace

DocumentControllerBase::DocumentControllerBase() { gShared.store(this); }

DocumentControllerBase::~DocumentControllerBase() {
    DocumentControllerBase* me = this;
    // Clears the pointer only while it still names this controller, so destroying an older one
    // leaves a newer one in place. A failed exchange overwrites its first argument, hence the
    // local copy.
    gShared.compare_exchange_strong(me, nullptr);
    // The handlers capture this controller, and a document may live on elsewhere and be closed
    // later.
    for (const auto& d : documents_) d->setCloseHandler(nullptr);
}

DocumentControllerBase* DocumentControllerBase::sharedIfAny() { return gShared.load(); }

void DocumentControllerBase::registerDocumentType(DocumentType type) {
    // A type registered again under the same name replaces the old entry and moves to the end,
    // which matters where two types share an extension: the first match wins. Pointers from
    // documentType do not survive this call.
    std::erase_if(types_, [&](const DocumentType& t) { return t.name == type.name; });
    types_.push_back(std::move(type));
}

const DocumentType* DocumentControllerBase::documentType(const std::string& name) const {
    for (const auto& t : types_)
        if (t.name == name) return &t;
    return nullptr;
}

std::string DocumentControllerBase::typeFromFileExtension(const std::string& extension) const {
    std::string e = lower(extension);
    // One leading dot is dropped, so ".MLSP" and "mlsp" find the same type; the registered
    // extensions must be listed without it.
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    for (const auto& t : types_)
        for (const auto& x : t.extensions)
            if (lower(x) == e) return t.name;
    return {};
}

std::vector<std::string> DocumentControllerBase::fileExtensionsFromType(const std::string& type) const {
    if (const auto* t = documentType(type)) return t->extensions;
    return {};
}

std::shared_ptr<Document> DocumentControllerBase::documentForFileName(const std::string& path) const {
    std::string want = normalized(path);
    for (const auto& d : documents_)
        if (d->fileName() && normalized(*d->fileName()) == want) return d;
    return nullptr;
}

void DocumentControllerBase::addDocument(const std::shared_ptr<Document>& doc) {
    if (!doc || std::find(documents_.begin(), documents_.end(), doc) != documents_.end()) return;
    documents_.push_back(doc);
    // The document calls this from close(), which is how a closed document leaves the list.
    doc->setCloseHandler([this](const std::shared_ptr<Document>& closed) { removeDocument(closed); });
}

void DocumentControllerBase::removeDocument(const std::shared_ptr<Document>& doc) {
    if (std::erase(documents_, doc) > 0) doc->setCloseHandler(nullptr);
}

std::shared_ptr<Document> DocumentControllerBase::openDocumentWithContentsOfFile(const std::string& path,
                                                                                 bool display) {
    if (auto open = documentForFileName(path)) {
        if (display) showDocument(open);
        return open;
    }
    std::string type = typeFromFileExtension(fs::path(path).extension().string());
    const auto* t = documentType(type);
    // An unknown extension gives an empty type name, which normally finds no type and ends here.
    if (!t || !t->makeWithContents) return nullptr;
    // The maker has to set the document's file name, as nothing here does; without it
    // documentForFileName would miss the document and the next open would read the file again.
    auto doc = t->makeWithContents(path, type);
    if (!doc) return nullptr;
    addDocument(doc);
    std::error_code ec;
    noteNewRecentDocumentURL(fileURLStringForPath(path, fs::is_directory(path, ec)));
    if (display) showDocument(doc);
    return doc;
}

std::shared_ptr<Document> DocumentControllerBase::makeUntitledDocumentOfType(const std::string& type) {
    const auto* t = documentType(type);
    if (!t || !t->makeUntitled) return nullptr;
    auto doc = t->makeUntitled(type);
    if (doc) addDocument(doc);
    return doc;
}

std::shared_ptr<Document> DocumentControllerBase::openUntitledDocumentOfType(const std::string& type, bool display) {
    auto doc = makeUntitledDocumentOfType(type);
    if (doc && display) showDocument(doc);
    return doc;
}

void DocumentControllerBase::setDocumentShower(const std::string& type, DocumentShower shower) {
    std::erase_if(showers_, [&](const auto& s) { return s.first == type; });
    // An empty shower just removes the entry for the type.
    if (shower) showers_.emplace_back(type, std::move(shower));
}

bool DocumentControllerBase::showDocument(const std::shared_ptr<Document>& doc) const {
    if (!doc) return false;
    for (const auto& [type, shower] : showers_)
        if (type == doc->fileType()) {
            shower(doc);
            return true;
        }
    return false;
}

void DocumentControllerBase::noteNewRecentDocumentURL(const std::string& url) {
    // Removing the URL first keeps the list free of duplicates: noting c in a, b, c gives c, a, b.
    std::erase(recent_, url);
    recent_.insert(recent_.begin(), url);
}

std::string fileURLStringForPath(const std::string& path, bool isDirectory) {
    std::string url = "file://" + MLPathUtilities::stringByAddingPercentEscapes(path);
    if (isDirectory && (url.empty() || url.back() != '/')) url += '/';
    return url;
}
