#pragma once
// The application's document controller: opening a settings package for
// display replaces the main window's document (after the current one agreed
// to close) instead of opening a second window; every newly bound document is
// announced with MLSettingsLoadNofication; the hidden default settings
// document, scheduled packages and run logs stay out of the recent documents.
#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/Log.h"

class MLDocumentController : public DocumentControllerBase {
public:
    static constexpr const char* kSettingsLoadNotification = "MLSettingsLoadNofication";
    static constexpr const char* kLogFileType = "Log File";
    static constexpr const char* kLegacySettingsType = "Session Settings";

    // Registers the settings package type (and the run log's extension).
    MLDocumentController();

    std::shared_ptr<Document> openDocumentWithContentsOfFile(const std::string& path, bool display) override;
    std::shared_ptr<Document> openDocumentWithContentsOfURL(const std::string& fileURL, bool display);
    void noteNewRecentDocumentURL(const std::string& url) override;

    // The close question's answer: bind the new document and close the
    // previous one, or close the new one and keep the previous.
    void documentShouldCloseSettingsDocument(Document& previous, bool shouldClose,
                                             const std::shared_ptr<MLSessionSettings>& newDocument);
    void bindMainWindowControllerToSettings(const std::shared_ptr<MLSessionSettings>& doc);

    // The first open settings document that has a window controller.
    std::shared_ptr<MLSessionSettings> currentSettingsDocument() const;
    // YES for the hidden default document (no file name) and when none is bound.
    bool isUsingDefaultSettingsDocument() const;
    std::string defaultSettingsDocumentName() const;

    const Log& log() const { return log_; }

private:
    Log log_;
};
