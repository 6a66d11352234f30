#pragma once
// The document framework the application's documents stand on: a document has
// a type, a file name (none until it is saved, or when cleared on purpose), an
// edited state counted in changes, window controllers that show it, reading and
// writing hooks (as one file's bytes or as a folder wrapper), a save, and an
// asynchronous close question whose answer reaches a callback.
#include "app/session/documents/FileWrapper.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Document;

// Shows one document (the main window's controller is one of them).
class DocumentWindowController {
public:
    virtual ~DocumentWindowController() = default;
    std::shared_ptr<Document> document() const { return document_.lock(); }
    // Only Document::addWindowController/removeWindowController call this.
    void setDocument(const std::shared_ptr<Document>& d) { document_ = d; }
    // The window sheets of the document are shown on.
    virtual const void* window() const { return this; }

private:
    std::weak_ptr<Document> document_;
};

class Document : public std::enable_shared_from_this<Document> {
public:
    enum class ChangeType { Done, Undone, Cleared };
    // (document, shouldClose)
    using CloseCallback = std::function<void(Document&, bool)>;
    // (document, didSave)
    using SaveCallback = std::function<void(Document&, bool)>;

    explicit Document(std::string fileType) : fileType_(std::move(fileType)) {}
    virtual ~Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const std::string& fileType() const { return fileType_; }
    void setFileType(std::string t) { fileType_ = std::move(t); }
    const std::optional<std::string>& fileName() const { return fileName_; }
    void setFileName(std::optional<std::string> f) { fileName_ = std::move(f); }
    // The file's name without its extension; "Untitled" without a file.
    virtual std::string displayName() const;

    bool isDocumentEdited() const { return changeCount_ != 0; }
    void updateChangeCount(ChangeType change);

    // Reads the file (or folder) into the document through the hooks.
    bool readFromFile(const std::string& path, const std::string& type);
    // Writes the document to `path` through the hooks; the old item at the path
    // is replaced only once the new one is complete.
    virtual bool writeToFile(const std::string& path, const std::string& type);
    // Writes to the document's file with its type; clears the edited state on success.
    virtual void saveDocumentWithDelegate(SaveCallback completion);

    // Reading hooks: a folder arrives as a wrapper, a file's bytes as data.
    virtual bool loadFileWrapperRepresentation(const FileWrapper::Ptr& wrapper, const std::string& type);
    virtual bool loadDataRepresentation(const std::string& data, const std::string& type);
    // Writing hooks: the default wraps the data representation as one file.
    virtual FileWrapper::Ptr fileWrapperRepresentationOfType(const std::string& type);
    virtual std::optional<std::string> dataRepresentationOfType(const std::string& type);

    // Asks whether the document may close; the answer goes to `callback`
    // (maybe later, after a sheet). The default: YES when nothing is edited,
    // else YES as well (subclasses ask their question).
    virtual void canCloseDocumentWithDelegate(CloseCallback callback);
    // Takes the document off its windows and out of the document controller.
    virtual void close();
    // What closing tells the document controller that holds the document: set
    // by the controller when it takes the document, cleared when it lets go.
    using CloseHandler = std::function<void(const std::shared_ptr<Document>&)>;
    void setCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

    const std::vector<DocumentWindowController*>& windowControllers() const { return windowControllers_; }
    void addWindowController(DocumentWindowController* wc);
    void removeWindowController(DocumentWindowController* wc);
    // The window the document's sheets go on (the first window controller's; none).
    const void* windowForSheet() const;

private:
    std::string fileType_;
    std::optional<std::string> fileName_;
    long changeCount_ = 0;
    std::vector<DocumentWindowController*> windowControllers_;
    CloseHandler closeHandler_;
};
