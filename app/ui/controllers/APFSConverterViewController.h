#pragma once
// The conversion sheet: it explains why the targets must change file-system
// family, converts them when the user agrees, and shows the outcome. It ends
// with response 1 after a successful conversion and 0 after Cancel; the
// output of the conversion (none when none ran) goes with the response.
//
//   APFSConverterViewController::beginConversionSheetWithWindow(window, {target},
//       [](long response, std::optional<std::string> output) { ... });
//
// States: explaining (Convert and Cancel, no indicator) -> converting (both
// buttons off, indicator shown) -> ended with 1, or failed (the explanation
// replaced, only Cancel) -> ended with 0. Nothing here waits.
#include "app/ui/controllers/HFStoAPFSConverter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The sheet on screen (a window-modal dialog in the application).
class APFSConverterView {
public:
    virtual ~APFSConverterView() = default;
    virtual void setInformativeText(const std::string& text) = 0;
    virtual void setProgressIndicatorHidden(bool hidden) = 0;
    // Indeterminate (animated) or a value from 0 to 100.
    virtual void setProgressIndeterminate(bool indeterminate) = 0;
    virtual void setProgressValue(double percent) = 0;
    virtual void setConvertEnabled(bool enabled) = 0;
    virtual void setCancelEnabled(bool enabled) = 0;
    virtual void begin(const void* window) = 0;
    virtual void end() = 0;

    std::function<void()> onConvert, onCancel;
};

class APFSConverterViewController : public std::enable_shared_from_this<APFSConverterViewController> {
public:
    using Completion = std::function<void(long response, std::optional<std::string> output)>;
    // Makes the sheet's view ("loading the window layout"); the application
    // installs its widget. Without a factory the sheet has no display.
    using ViewFactory = std::function<std::unique_ptr<APFSConverterView>()>;
    static void setViewFactory(ViewFactory factory);

    // A new controller in the process-wide slot (replacing the one before)
    // for the volumes, begun on the window. Without a window nothing is shown
    // and the completion is never called.
    static std::shared_ptr<APFSConverterViewController> beginConversionSheetWithWindow(
        const void* window, std::vector<std::shared_ptr<MLDiskVolume>> volumes, Completion completion);
    // The controller in the slot, none before the first sheet.
    static std::shared_ptr<APFSConverterViewController> current();

    APFSConverterViewController();
    ~APFSConverterViewController();

    void windowDidLoad();
    void convert();
    void cancel();
    // The progress changed (on the main queue).
    void observeProgress();

    // The running system's version as the texts name it: "11.2.3", "10.15".
    static std::string systemVersionText();
    // "Alpha", "Alpha and Beta", "Alpha, Beta and Gamma".
    static std::string nameList(const std::vector<std::string>& names);

    const std::string& informativeText() const { return informativeText_; }
    bool progressIndicatorHidden() const { return indicatorHidden_; }
    bool progressIndeterminate() const { return indeterminate_; }
    double progressValue() const { return progressValue_; }
    bool convertEnabled() const { return convertEnabled_; }
    bool cancelEnabled() const { return cancelEnabled_; }
    const std::optional<std::string>& output() const { return output_; }
    std::shared_ptr<ConversionProgress> progress() const { return progress_; }
    bool observingProgress() const { return observation_.has_value(); }
    APFSConverterView* view() const { return view_.get(); }
    const std::string& macOS() const { return macOS_; }

private:
    void conversionFinished(std::optional<MLError> error, std::optional<std::string> output);
    void endSheet(long response);
    void stopObserving();
    void setInformativeText(std::string text);
    void setIndicatorHidden(bool hidden);
    void setButtons(bool convert, bool cancel);

    HFStoAPFSConverter converter_;
    std::string macOS_;
    std::unique_ptr<APFSConverterView> view_;
    const void* parentWindow_ = nullptr;
    std::vector<std::shared_ptr<MLDiskVolume>> volumesToConvert_;
    std::optional<std::string> output_;
    Completion completion_;
    bool ended_ = false;

    // The progress of the conversion; the converter's queue holds it weakly.
    std::shared_ptr<ConversionProgress> progress_;
    std::optional<ConversionProgress::Token> observation_;

    std::string informativeText_;
    bool indicatorHidden_ = false;
    bool indeterminate_ = true;
    double progressValue_ = 0;
    bool convertEnabled_ = true;
    bool cancelEnabled_ = true;
};
