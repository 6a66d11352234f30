#pragma once
// The document controller of the framework: the document types the
// application knows (name, extensions, how to make and open one), the open
// documents, opening a file (an already open document of that file is handed
// back, not read again) and the recent-documents list.
#include "app/session/documents/Document.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct DocumentType {
    std::string name;                     // "Settings Package"
    std::vector<std::string> extensions;  // {"mlsp"}
    // A new, empty document of the type.
    std::function<std::shared_ptr<Document>(const std::string& type)> makeUntitled;
    // The document read from a file; none when it cannot be read.
    std::function<std::shared_ptr<Document>(const std::string& path, const std::string& type)> makeWithContents;
};

class DocumentControllerBase {
public:
    DocumentControllerBase();
    virtual ~DocumentControllerBase();
    DocumentControllerBase(const DocumentControllerBase&) = delete;
    DocumentControllerBase& operator=(const DocumentControllerBase&) = delete;

    // The application's controller: the one made last and still alive.
    static DocumentControllerBase* sharedIfAny();

    void registerDocumentType(DocumentType type);
    const std::vector<DocumentType>& documentTypes() const { return types_; }
    const DocumentType* documentType(const std::string& name) const;
    // The type whose extensions hold `extension` (any case); "" when none.
    std::string typeFromFileExtension(const std::string& extension) const;
    std::vector<std::string> fileExtensionsFromType(const std::string& type) const;

    const std::vector<std::shared_ptr<Document>>& documents() const { return documents_; }
    std::shared_ptr<Document> documentForFileName(const std::string& path) const;
    virtual void addDocument(const std::shared_ptr<Document>& doc);
    virtual void removeDocument(const std::shared_ptr<Document>& doc);

    // Opens a file: an open document of that file, else a new one read from
    // it (added to the documents and the recent list). `display` asks for the
    // document's windows (showDocument), which documents without windows of
    // their own ignore.
    virtual std::shared_ptr<Document> openDocumentWithContentsOfFile(const std::string& path, bool display);
    virtual std::shared_ptr<Document> makeUntitledDocumentOfType(const std::string& type);
    // A new document of the type, shown when `display` asks for it.
    std::shared_ptr<Document> openUntitledDocumentOfType(const std::string& type, bool display);

    // What showing a document of a type means: the application makes its
    // window (or brings the one it has to the front). Documents of a type
    // without a shower have no windows of their own.
    using DocumentShower = std::function<void(const std::shared_ptr<Document>&)>;
    void setDocumentShower(const std::string& type, DocumentShower shower);
    // Shows the document through its type's shower; false when it has none.
    bool showDocument(const std::shared_ptr<Document>& doc) const;

    virtual void noteNewRecentDocumentURL(const std::string& url);
    const std::vector<std::string>& recentDocumentURLs() const { return recent_; }
    void clearRecentDocuments() { recent_.clear(); }

private:
    std::vector<DocumentType> types_;
    std::vector<std::shared_ptr<Document>> documents_;
    std::vector<std::string> recent_;
    std::vector<std::pair<std::string, DocumentShower>> showers_;
};

// The file URL of a path ("file://" + percent-escaped path; a folder ends in "/").
std::string fileURLStringForPath(const std::string& path, bool isDirectory);
