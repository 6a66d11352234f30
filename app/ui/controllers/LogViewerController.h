#pragma once
// The viewer of a run log (the log document's window, layout "MLLogViewer"):
// the log's rich text, kept up to date while the run still writes it and
// scrolled to its end after each entry; the title is the log's display name.
// One window per log: showing a log that is already shown brings its window
// to the front. The frame is kept under the autosave name "MLLogViewWindow"
// and windows do not cascade.
//
// Closing the window closes the log document once the log is written; a log
// still being written stays open (its file does not exist yet), so that the
// run goes on writing into it and Show Log finds it again.
#include "app/session/documents/Document.h"
#include "app/session/logs/MLLog.h"
#include "app/ui/controllers/FrameAutosave.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The window on screen (a text view in the application); tests record.
class LogViewerView : public AutosavedWindowView {
public:
    virtual void setTitle(const std::string& title) = 0;
    // The whole text with its fonts, sizes and colours.
    virtual void setText(const AttributedString& text) = 0;
    virtual void scrollToEnd() = 0;
};

class LogViewerController : public DocumentWindowController, public std::enable_shared_from_this<LogViewerController> {
public:
    static constexpr const char* kWindowNibName = "MLLogViewer";
    static constexpr const char* kFrameAutosaveName = "MLLogViewWindow";

    // Makes the window ("loading the layout"); the application installs its
    // widget. Without a factory a viewer has no display.
    using ViewFactory = std::function<std::unique_ptr<LogViewerView>()>;
    static void setViewFactory(ViewFactory factory);

    // The log of `path`: the open document of that file, else the file read
    // into a new log document (an unreadable file reads as an empty log);
    // none when the path names no ".mllog" file or no open log.
    static std::shared_ptr<MLLog> openLog(const std::string& path);
    // Opens and shows the log at `path`; none when there is no such log.
    static std::shared_ptr<LogViewerController> showLogAtPath(const std::string& path);
    // Shows a log document (its viewer, made on first use).
    static std::shared_ptr<LogViewerController> showLog(const std::shared_ptr<MLLog>& log);
    // The viewers whose windows are open.
    static std::vector<std::shared_ptr<LogViewerController>> openViewers();
    // Closes every viewer (the application ends; tests).
    static void closeAll();

    ~LogViewerController() override;

    const std::shared_ptr<MLLog>& log() const { return log_; }
    LogViewerView* view() const { return view_.get(); }
    bool windowIsVisible() const { return visible_; }
    // How often the view was given the text (tests).
    int textUpdates() const { return textUpdates_; }

    // showWindows: the window shown with the log's text and frame, and the
    // text bound to the log's changes.
    void showWindows();
    // The user closed the window: the text unbound, the frame saved, the
    // document closed unless the log is still being written.
    void windowWillClose();
    const void* window() const override;

private:
    explicit LogViewerController(std::shared_ptr<MLLog> log);
    void windowControllerDidLoadNib();
    void refreshText();

    std::shared_ptr<MLLog> log_;
    std::unique_ptr<LogViewerView> view_;
    std::optional<platform::Observable<std::uint64_t>::Token> binding_;
    bool visible_ = false;
    int textUpdates_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
