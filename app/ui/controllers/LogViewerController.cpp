#include "app/ui/controllers/LogViewerController.h"

#include "app/session/documents/DocumentControllerBase.h"
#include "app/ui/controllers/FrameAutosave.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const Log& viewerLog() {
    static const Log l = LogFactory::vc("MLLog");
    return l;
}

LogViewerController::ViewFactory& factory() {
    static LogViewerController::ViewFactory f;
    return f;
}

// The viewers with a window on screen; a viewer lives while its window does.
std::vector<std::shared_ptr<LogViewerController>>& viewers() {
    static std::vector<std::shared_ptr<LogViewerController>> v;
    return v;
}

}  // namespace

void LogViewerController::setViewFactory(ViewFactory f) { factory() = std::move(f); }

std::shared_ptr<MLLog> LogViewerController::openLog(const std::string& path) {
    auto* dc = DocumentControllerBase::sharedIfAny();
    if (dc)
        if (auto open = std::dynamic_pointer_cast<MLLog>(dc->documentForFileName(path))) return open;
    if (fs::path(path).extension() != std::string(".") + MLLog::kExtension) return nullptr;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nullptr;
    auto doc = std::make_shared<MLLog>();
    doc->readFromFile(path, MLLog::kDocumentType);
    doc->setFileName(path);
    if (dc) dc->addDocument(doc);
    return doc;
}

std::shared_ptr<LogViewerController> LogViewerController::showLogAtPath(const std::string& path) {
    auto log = openLog(path);
    if (!log) {
        viewerLog().error("Unable to open the log " + path);
        return nullptr;
    }
    return showLog(log);
}

std::shared_ptr<LogViewerController> LogViewerController::showLog(const std::shared_ptr<MLLog>& log) {
    if (!log) return nullptr;
    for (const auto& v : viewers())
        if (v->log_ == log) {
            v->showWindows();
            return v;
        }
    std::shared_ptr<LogViewerController> viewer(new LogViewerController(log));
    log->addWindowController(viewer.get());
    viewers().push_back(viewer);
    viewer->showWindows();
    return viewer;
}

std::vector<std::shared_ptr<LogViewerController>> LogViewerController::openViewers() { return viewers(); }

void LogViewerController::closeAll() {
    for (auto& v : std::vector(viewers())) {
        // Not from a window's own close: the windows go at once.
        auto view = std::move(v->view_);
        if (view) view->close();
        v->windowWillClose();
    }
}

LogViewerController::LogViewerController(std::shared_ptr<MLLog> log) : log_(std::move(log)) {}

LogViewerController::~LogViewerController() {
    if (binding_) log_->RTFrepresentationChanges().removeObserver(*binding_);
}

const void* LogViewerController::window() const {
    return view_ ? view_->windowHandle() : static_cast<const DocumentWindowController*>(this);
}

void LogViewerController::windowControllerDidLoadNib() {
    frameautosave::attach(*view_, kFrameAutosaveName, [this, alive = std::weak_ptr(alive_)] {
        if (alive.lock()) windowWillClose();
    });
}

void LogViewerController::refreshText() {
    if (!view_) return;
    view_->setText(log_->text());
    ++textUpdates_;
    // After the text has been laid out: the newest entry in view.
    platform::dispatch::Queue::main().async([alive = std::weak_ptr(alive_), this] {
        if (alive.lock() && view_ && visible_) view_->scrollToEnd();
    });
}

void LogViewerController::showWindows() {
    if (!view_ && factory()) {
        view_ = factory()();
        if (view_) windowControllerDidLoadNib();
    }
    if (!binding_)
        // Entries are written on the main thread, where the view is updated too.
        binding_ = log_->RTFrepresentationChanges().observe([this, alive = std::weak_ptr(alive_)](auto, auto) {
            if (alive.lock() && visible_) refreshText();
        });
    visible_ = true;
    if (view_) view_->setTitle(log_->displayName());
    refreshText();
    if (view_) view_->show();
}

void LogViewerController::windowWillClose() {
    if (!visible_) return;
    visible_ = false;
    if (binding_) {
        log_->RTFrepresentationChanges().removeObserver(*binding_);
        binding_.reset();
    }
    if (view_) frameautosave::saveFrame(kFrameAutosaveName, view_->frame());
    auto self = shared_from_this();
    std::erase(viewers(), self);
    // A log still being written keeps its document (and its place in the
    // document controller) for the run; a written one is closed with its window.
    log_->removeWindowController(this);
    if (!log_->isActivelyLogging() && log_->windowControllers().empty()) log_->close();
    // The window goes once the close that called here has returned.
    if (view_) platform::dispatch::Queue::main().async([view = std::shared_ptr<LogViewerView>(std::move(view_))] {});
}
