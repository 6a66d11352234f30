#pragma once
// The options view of the information area (index 1): the per-copy options of
// the settings document bound to the main window, kept in line with the
// document and with the copy plan of the next run, and the one-paragraph
// summary sentence of what that run will do, which the summary view shows.
// The controller holds no option of its own: every value is the document's.
//
// The decisions are a pure function of the facts (`evaluateOptions`), so that
// tables can test them; the controller gathers the facts from the document,
// its volumes, the application settings and the copy plan.
#include "app/session/ports/AlertPresenter.h"
#include "app/ui/controllers/MainWindowView.h"
#include "foundation/Log.h"
#include "foundation/MLSystemVersion.h"
#include "platform/NotificationCenter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLSessionSettings;

// What the options view and the summary ask of a source or target.
struct OptionsVolumeFacts {
    bool present = false;
    bool isImage = false;       // a disk-image file
    bool hasImagePath = false;  // a volume mounted from an image
    bool writable = false;
    bool timeMachine = false;
    bool supportsACLs = false;
    bool isBoot = false;
    std::optional<std::string> system;  // the operating-system version text
    std::optional<std::int64_t> usedCapacity, totalCapacity;
};

// Everything the options view decides from.
struct OptionsFacts {
    OptionsVolumeFacts source, target;
    int runMode = -1;
    MLSystemVersion running{12, 0, 0};
    std::vector<std::string> validActions;
    // The document's values.
    long copyMode = 1;
    bool shouldEraseTarget = false;
    bool shouldMountTargetImage = false;
    bool shouldRepairSourcePermissions = false;
    bool shouldCopyACLs = false;
    bool shouldInvokeBeforeCopyScript = false;
    bool shouldInvokeSiteCustomizationScript = false;
    bool shouldCreateASRimage = false;
    bool shouldInstallPackage = false;
    int uponSuccessAction = 0;
    // The document's after-success tests by tag (1 to 6; 0 is unused).
    std::array<bool, 7> afterSuccessTests{};
    bool copyFromSnapshot = false;
    std::string ASRimageFile, installerPackage, beforeCopyScript, siteCustomizationScript;
    // The copy script's "Description", or one space when it has none.
    std::string copyScriptDescription = " ";
};

struct OptionCheckBox {
    bool enabled = false;
    bool on = false;
    bool operator==(const OptionCheckBox&) const = default;
};

// One piece of the summary: a localized key, a format key with its arguments
// (byte counts already as text), or a literal text.
struct SummaryPiece {
    enum class Kind { Key, Format, Literal };
    Kind kind = Kind::Key;
    std::string text;
    std::vector<std::string> arguments;
    bool operator==(const SummaryPiece&) const = default;
};

// What the controls show.
struct OptionsViewState {
    OptionCheckBox repairSourcePermissions, copyACLs, beforeCopyScript, afterCopyScript, createImage, installPackage;
    bool copyModeEnabled = false;
    long copyModeIndex = 0;
    // The after-success pop-up's selected tag, and which of its items (by tag) may be chosen.
    int uponSuccessTag = 0;
    std::array<bool, 7> uponSuccessItemEnabled{};
    // The text fields; none leaves a field as it was.
    std::optional<std::string> imageName, packageName, beforeScriptName, afterScriptName;
    std::vector<SummaryPiece> summary;
    bool copyModeDescriptionShown = false;  // the document's copy-mode synopsis, else one space
};

// The decisions of the options view for these facts.
OptionsViewState evaluateOptions(const OptionsFacts& facts);
// The pieces as "[KEY]" for a key, "[KEY a|b]" for a format, literals as they are (tests, logs).
std::string summaryPiecesText(const std::vector<SummaryPiece>& pieces);
// The non-empty "Action" names of every action of every phase of the plan at `path`.
std::vector<std::string> validActionsOfPlan(const std::optional<std::string>& path);

class OptionsViewController {
public:
    static constexpr const char* kSummaryTextUpdateNotification = "Summary Text Update Notification";
    // Item titles of the pop-ups, in index order (copy mode) and tag order (after success).
    static const std::vector<std::string>& copyModeTitles();
    static const std::vector<std::string>& uponSuccessTitles();

    // `window` is the window sheets go on; `view` may come later.
    explicit OptionsViewController(const void* window = nullptr);
    ~OptionsViewController();

    // The widget redraws from the controller after each change.
    std::function<void()> changed;
    // The title template of a button of the view (copy-plan symbols allowed).
    void setTitleTemplate(const std::string& control, const std::string& titleTemplate);
    // How a chooser asks for a file; `completion` gets none when cancelled.
    std::function<void(const FilePanelRequest&, std::function<void(std::optional<FilePanelResult>)>)> beginFilePanel;

    // The controls' actions.
    void repairSourcePermissions(bool on);
    void setShouldCopyACLs(bool on);
    void selectCopyMode(int index);
    void setUponSuccessAction(int tag);
    void setShouldRunBeforeCopyScript(bool on);
    void setShouldRunAfterCopyScript(bool on);
    void setASRimageCB(bool on);
    void setSeedPackageNameCB(bool on);
    void chooseBeforeCopyScript();
    void chooseAfterCopyScript();
    void chooseASRimageName();
    void chooseSeedPackageName();

    const std::string& summaryText() const { return summaryText_; }
    const OptionsViewState& state() const { return state_; }
    // The buttons' titles with the document's symbols, by control name.
    const std::map<std::string, std::string>& titles() const { return titles_; }
    const std::string& copyModeDescription() const { return copyModeDescription_; }
    std::shared_ptr<MLSessionSettings> settings() const { return settings_; }
    // The after-success pop-up's item of this tag may be chosen.
    bool validateMenuItem(int tag) const;

    void handleSettingsLoadNotification(const platform::Notification& n);
    void handleSettingsChangeNotification() { _setViewState(); }
    void _setViewState();
    // The facts of the document bound now.
    OptionsFacts gatherFacts() const;

    // The run mode the valid actions were last read for (-1000: none yet).
    static int& cachedRunMode();

private:
    enum class Option { Before, After, Image, Package };
    void setOption(Option option, bool on);
    void choose(Option option);
    void panelDidEnd(Option option, const std::optional<FilePanelResult>& chosen);
    std::string valueOf(Option option) const;
    void setValueOf(Option option, const std::string& path);
    void showState();

    const void* window_;
    std::shared_ptr<MLSessionSettings> settings_;
    std::vector<std::string> validActions_;
    std::string summaryText_;
    OptionsViewState state_;
    std::string copyModeDescription_ = " ";
    std::map<std::string, std::string> titleTemplates_, titles_;
    std::vector<platform::NotificationCenter::Token> observers_;
    platform::NotificationCenter::Token changeObserver_ = 0;
    Log log_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
