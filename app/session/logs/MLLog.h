#pragma once
// The run log document (type "Log File", extension "mllog"): rich text, one
// entry a line "| time | kind | text", errors in red up to their line end. It
// is kept as RTF; until its file is written it is actively logging and
// refuses to close.
#include "app/session/documents/Document.h"
#include "app/session/text/MLRichText.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class MLLog : public Document {
public:
    static constexpr const char* kDocumentType = "Log File";
    static constexpr const char* kExtension = "mllog";
    static constexpr const char* kFontName = "Lucida Grande";
    static constexpr double kFontSize = 10;

    MLLog();

    void log(const std::string& text) { log(text, 1); }
    // type 1 Info, 2 Error.
    void log(const std::string& text, int type);
    // The clock entries are stamped with (tests fix it).
    void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) { clock_ = std::move(clock); }

    const AttributedString& text() const { return log_; }
    void setText(AttributedString t) {
        log_ = std::move(t);
        changes_.set(changes_.get() + 1);
    }
    const platform::plist::Dict& docAttributes() const { return docAttributes_; }
    static TextAttributes defaultTextAttributes();

    std::string RTFrepresentation() const { return log_.RTFRepresentation(); }
    // Counts the changes of the text (each entry, each load): a viewer
    // observes it to show the log as it is written.
    platform::Observable<std::uint64_t>& RTFrepresentationChanges() { return changes_; }
    std::optional<std::string> dataRepresentationOfType(const std::string& type) override;
    // The log is one file, replaced whole and durably at each save.
    bool writeToFile(const std::string& path, const std::string& type) override;
    // An unreadable log reads as an empty one.
    bool loadDataRepresentation(const std::string& data, const std::string& type) override;

    // YES while the document's file does not exist yet.
    bool isActivelyLogging() const;
    void canCloseDocumentWithDelegate(CloseCallback callback) override;
    // "Package - date", or the date alone for the hidden default settings.
    std::string displayName() const override;

    // The date forms of the log: the file name's ("2024-01-05 14:03:22 +0100"),
    // the start line's and the display name's ("Fri, Jan 5, 2024 at 2:03 PM"),
    // and an entry's time ("02:03:22 PM"), all in local time.
    static std::string fileNameDate(std::chrono::system_clock::time_point t);
    static std::string longDate(std::chrono::system_clock::time_point t);
    static std::string entryTime(std::chrono::system_clock::time_point t);

private:
    AttributedString log_;
    platform::plist::Dict docAttributes_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    platform::Observable<std::uint64_t> changes_{0};
};
