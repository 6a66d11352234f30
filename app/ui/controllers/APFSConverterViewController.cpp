/*
 * Runs one conversion sheet from its explanation to its single response. Beginning a sheet makes a
 * controller, puts it in a process-wide slot and connects the view's two buttons to convert() and
 * cancel(). The controller keeps its own copy of the text, indicator and button state and forwards
 * each change to the view if there is one, so the logic also works without a display. A running
 * conversion reports back through a progress observer and a finishing callback, both holding the
 * controller weakly, and endSheet() hands the outcome to the completion.
 */
#include "app/ui/controllers/APFSConverterViewController.h"

#include "foundation/MLDiskVolume.h"
#include "foundation/MLSystemVersion.h"
#include "platform/Dispatch.h"

#include <cassert>

namespace {

APFSConverterViewController::ViewFactory& viewFactory() {
    static APFSConverterViewController::ViewFactory factory;
    return factory;
}

// The slot owns the controller. The button, progress and finishing callbacks hold it only weakly,
// so without this reference a caller that dropped the returned pointer would lose the sheet. An
// ended controller stays here until the next sheet replaces it.
std::shared_ptr<APFSConverterViewController>& slot() {
    static std::shared_ptr<APFSConverterViewController> controller;
    return controller;
}

}  // namespace

// Read when a sheet begins, so a new factory leaves a sheet already begun with the view it has.
void APFSConverterViewController::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }

std::shared_ptr<APFSConverterViewController> APFSConverterViewController::current() { return slot(); }

std::string APFSConverterViewController::systemVersionText() {
    // "%i.%i", followed by ".%i" when the patch number is 1 or more.
    return MLSystemVersion::currentSystemVersion().stringRepresentation();
}

std::string APFSConverterViewController::nameList(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names.front();
    std::string list;
    // Stops before the last name, which the return adds after " and ". For Alpha, Beta, Gamma the
    // loop builds "Alpha, Beta" and the result is "Alpha, Beta and Gamma".
    for (std::size_t i = 0; i + 1 < names.size(); ++i) list += (i ? ", " : "") + names[i];
    return list + " and " + names.back();
}

APFSConverterViewController::APFSConverterViewController() : macOS_(systemVersionText()) {}

// progress() shares ownership, so the progress can outlive the controller; the observer must not
// stay registered on it.
APFSConverterViewController::~APFSConverterViewController() { stopObserving(); }

std::shared_ptr<APFSConverterViewController> APFSConverterViewController::beginConversionSheetWithWindow(
    const void* window, std::vector<std::shared_ptr<MLDiskVolume>> volumes, Completion completion) {
    auto controller = std::make_shared<APFSConverterViewController>();
    slot() = controller;
    controller->volumesToConvert_ = std::move(volumes);
    controller->parentWindow_ = window;
    controller->completion_ = std::move(completion);
    // The slot, volumes and completion are already set here, but no view is made and the
    // explanation stays empty.
    if (!window) return controller;
    if (viewFactory()) controller->view_ = viewFactory()();
    if (auto* view = controller->view_.get()) {
        // The controller owns the view and the view owns these callbacks; a strong capture would
        // make a cycle that keeps both alive for good.
        std::weak_ptr<APFSConverterViewController> weak = controller;
        view->onConvert = [weak] {
            if (auto c = weak.lock()) c->convert();
        };
        view->onCancel = [weak] {
            if (auto c = weak.lock()) c->cancel();
        };
    }
    // Fills in the text and hides the indicator before begin() shows the sheet.
    controller->windowDidLoad();
    if (controller->view_) controller->view_->begin(window);
    return controller;
}

void APFSConverterViewController::setInformativeText(std::string text) {
    informativeText_ = std::move(text);
    if (view_) view_->setInformativeText(informativeText_);
}

void APFSConverterViewController::setIndicatorHidden(bool hidden) {
    indicatorHidden_ = hidden;
    if (view_) view_->setProgressIndicatorHidden(hidden);
}

void APFSConverterViewController::setButtons(bool convert, bool cancel) {
    convertEnabled_ = convert;
    cancelEnabled_ = cancel;
    if (view_) {
        view_->setConvertEnabled(convert);
        view_->setCancelEnabled(cancel);
    }
}

void APFSConverterViewController::windowDidLoad() {
    setIndicatorHidden(true);
    if (volumesToConvert_.empty()) return;
    std::vector<std::string> names;
    // A null volume adds an empty name, so the count that picks "volume" or "volumes" still
    // matches the list.
    for (const auto& v : volumesToConvert_) names.push_back(v ? HFStoAPFSConverter::displayName(*v) : std::string());
    setInformativeText(
        "macOS " + macOS_ + " requires APFS formatting for " + nameList(names) +
        ".  Mirrorlark can try to convert the " + (names.size() == 1 ? "volume" : "volumes") +
        " from HFS+ to APFS where possible.\n\nThis conversion is done by the same Apple process that converts "
        "startup volumes from HFS+ to APFS, may fail, and cannot be undone: in the event of an error, you’ll have to "
        "manually reformat the volume as APFS.");
}

// progress_ is set once and not cleared, so a controller converts at most once: a second call does
// nothing, even after a failure.
void APFSConverterViewController::convert() {
    if (volumesToConvert_.empty() || ended_ || progress_) return;
    setButtons(false, false);
    setIndicatorHidden(false);
    indeterminate_ = true;
    if (view_) view_->setProgressIndeterminate(true);
    std::weak_ptr<APFSConverterViewController> weak = weak_from_this();
    progress_ = converter_.convertVolumes(volumesToConvert_,
                                          [weak](std::optional<MLError> error, std::optional<std::string> output) {
                                              if (auto c = weak.lock()) c->conversionFinished(error, output);
                                          });
    // Observes only while units are left; with 2 of 2 already complete there is nothing to follow.
    if (progress_->completedUnitCount() < progress_->totalUnitCount())
        observation_ = progress_->observe([weak] {
            if (auto c = weak.lock()) c->observeProgress();
        });
}

void APFSConverterViewController::observeProgress() {
    assert(platform::dispatch::isMainThread());
    if (!progress_) return;
    setInformativeText("Converting “" + progress_->localizedDescription() +
                       "” to APFS. This could take a long time: you might want to get yourself a beverage.");
    const double fraction = progress_->fractionCompleted();
    // At exactly 0 the indicator stays indeterminate, as there is no amount to show yet. A
    // fraction of 0.25 switches it to a value of 25.
    indeterminate_ = fraction == 0.0;
    if (view_) view_->setProgressIndeterminate(indeterminate_);
    if (!indeterminate_) {
        progressValue_ = fraction * 100.0;
        if (view_) view_->setProgressValue(progressValue_);
    }
    if (progress_->isFinished()) stopObserving();
}

// Clearing the token makes repeated calls harmless: the end of the progress and the destructor
// both come through here.
void APFSConverterViewController::stopObserving() {
    if (progress_ && observation_) progress_->removeObserver(*observation_);
    observation_.reset();
}

// Success closes the sheet at once with response 1. A failure keeps it open with new instructions
// until the user cancels. The output is stored first because endSheet() passes it on.
void APFSConverterViewController::conversionFinished(std::optional<MLError> error, std::optional<std::string> output) {
    setIndicatorHidden(true);
    output_ = std::move(output);
    if (!error) {
        endSheet(1);
        return;
    }
    // The error's description is put into the text twice as the volume's name, so it has to read
    // as a bare name.
    const std::string name = error->localizedDescription;
    setInformativeText("Mirrorlark cannot automatically make “" + name + "” macOS " + macOS_ +
                       " ready. This could be due to a number of reasons, including using the wrong partition scheme "
                       "(non-GUID), HFS+ encryption or Time Machine backups on the volume. To copy macOS " +
                       macOS_ +
                       ", you’ll need to reformat the drive:\n\n• Open Disk Utility\n• Choose \"Show All Devices\" "
                       "from the View menu\n• Select the destination drive hardware in the sidebar (above the \"" +
                       name +
                       "\" volume)\n• Click Erase\n• Choose \"GUID\" under \"Scheme\" (2nd pop-up), then\n• Choose "
                       "\"APFS\" under \"Format\": do not encrypt\n• Name appropriately\n• Click Erase\n\nOnce done, "
                       "try the copy again.");
    setButtons(false, true);
}

void APFSConverterViewController::cancel() {
    // While the conversion runs the sheet cannot go: its buttons are off.
    if (progress_ && !output_) return;
    endSheet(0);
}

// The first response wins: ended_ is set before the view closes and the completion runs, so a call
// made from either returns at once. The controller must be owned by a shared_ptr, or
// shared_from_this() throws.
void APFSConverterViewController::endSheet(long response) {
    if (ended_) return;
    ended_ = true;
    if (view_) view_->end();
    // The completion may begin another sheet, which takes this one's slot.
    auto self = shared_from_this();
    // Moved into a local, the completion runs once, and what it captured is released when this
    // block ends.
    if (auto completion = std::move(completion_)) completion(response, output_);
}
