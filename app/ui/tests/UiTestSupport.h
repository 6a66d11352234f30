#pragma once
// Support of the application's tests: one application object for the whole
// test program (offscreen unless a display is asked for) with the ports the
// application installs at its start, a recording main
// window for the display-free controller, and a fresh application state for
// each test (private home folders, settings and defaults made anew).
#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/MainWindowView.h"
#include "app/ui/widgets/MirrorlarkApplication.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;

namespace mluitest {

// The index of the item of a volume menu whose volume is mounted at `mount`; -1 when none.
int indexOfMount(QComboBox* popup, const std::filesystem::path& mount);

// The application object of the test program.
MirrorlarkApplication& application();

// Lets the Qt event loop (and with it the main queue, through the pump) turn
// for `duration`.
void runEventLoopFor(std::chrono::milliseconds duration);
// Lets the Qt event loop turn until `done` or the time is up; the main queue
// turns only through the pump, as in the application.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// How long a test waits for the launched window's document, or for an update
// check on loopback: a full parallel run under the sanitizers can take tens of
// seconds for what takes one alone. A passing test never waits this long.
inline constexpr std::chrono::milliseconds kSlowStepTimeout{60'000};

// A window that records what the controller asks of it, one line per call.
class RecordingView : public MainWindowView {
public:
    explicit RecordingView(std::vector<std::string>& trace) : trace_(trace) {}
    void setPopupsEnabled(bool e) override {
        volumeMenusOn = copyScriptMenuOn = e;
        note(e ? "popups enabled" : "popups disabled");
    }
    void setSourceItems(const std::vector<PopupItem>& items, int s) override {
        sources = items;
        sourceSelected = s;
        note("source menu");
    }
    void setTargetItems(const std::vector<PopupItem>& items, int s) override {
        targets = items;
        targetSelected = s;
        note("target menu");
    }
    void setCopyScriptItems(const std::vector<PopupItem>& items, int s) override {
        scripts = items;
        scriptSelected = s;
        note("copy-script menu");
    }
    void setElapsedTimeHidden(bool h) override { note(h ? "elapsed time hidden" : "elapsed time shown"); }
    void setInformationAreaHeight(int h) override {
        frame_.height = 120 + h;
        note("information area " + std::to_string(h));
    }
    // The view is on screen at once: `appeared` hears of it as the window's controller would.
    void showInformationView(int i) override {
        note("information view " + std::to_string(i));
        if (appeared) appeared(i);
    }
    WindowFrame frame() const override { return frame_; }
    void setFrame(const WindowFrame& f) override {
        frame_.x = f.x;
        frame_.y = f.y;
        frame_.width = f.width;
        note("frame restored");
    }
    void setTitle(const std::string& t) override {
        title = t;
        note("title " + t);
    }
    void orderFront() override { note("front"); }
    void makeKeyAndOrderFront() override { note("key and front"); }
    void requestUserAttention() override { note("attention"); }
    const void* windowHandle() const override { return this; }
    void setSourceToolTip(const std::string& t) override { sourceToolTip = t; }
    void setTargetToolTip(const std::string& t) override { targetToolTip = t; }
    void setVolumeMenusEnabled(bool e) override {
        volumeMenusOn = e;
        note(e ? "volume menus enabled" : "volume menus disabled");
    }
    bool volumeMenusEnabled() const override { return volumeMenusOn; }
    void setCopyScriptMenuEnabled(bool e) override { copyScriptMenuOn = e; }
    // Each panel is answered at once with the next scripted answer (none: cancelled).
    void beginFilePanel(const FilePanelRequest& r, std::function<void(std::optional<FilePanelResult>)> done) override {
        panels.push_back(r);
        note(std::string(r.save ? "save" : "open") + " panel");
        std::optional<FilePanelResult> answer;
        if (!panelAnswers.empty()) {
            answer = panelAnswers.front();
            panelAnswers.erase(panelAnswers.begin());
        }
        if (onPanel) onPanel(r);
        done(answer);
    }
    void setElapsedTimeText(const std::string& t) override { elapsedText = t; }

    std::vector<FilePanelRequest> panels;
    std::vector<std::optional<FilePanelResult>> panelAnswers;
    std::function<void(const FilePanelRequest&)> onPanel;  // before the answer (a user's picks in the accessory)
    std::string sourceToolTip, targetToolTip, elapsedText;
    bool volumeMenusOn = false, copyScriptMenuOn = false;
    std::vector<PopupItem> sources, targets, scripts;
    int sourceSelected = -2, targetSelected = -2, scriptSelected = -2;
    std::string title;
    std::function<void(int index)> appeared;
    WindowFrame frame_{100, 400, 560, 122, 0, 0, 1920, 1080};

private:
    void note(const std::string& s) { trace_.push_back("view: " + s); }
    std::vector<std::string>& trace_;
};

// A controller launched on a recording window.
struct Launched {
    std::vector<std::string> trace;
    RecordingView view{trace};
    MainController controller;
    bool wired = (
        view.appeared = [this](int i) { controller.informationViewDidAppear(i); }, true);
    bool launched = controller.launch(view);
};

// A fresh application for one test: private home folders, the build tree's
// bundle, settings and defaults made anew, and the state back to its start.
class FreshApplication {
public:
    FreshApplication();
    ~FreshApplication();
    mlsessiontest::PrivateHome home;
    mlsessiontest::ScriptedAlertPresenter presenter;
};

// A private session bus with the test notification server on it, for
// `count` notifications or `seconds`, whichever ends first; this process
// posts there while it lives.
class PrivateNotificationBus {
public:
    explicit PrivateNotificationBus(int count, int seconds = 30);
    ~PrivateNotificationBus();
    PrivateNotificationBus(const PrivateNotificationBus&) = delete;
    PrivateNotificationBus& operator=(const PrivateNotificationBus&) = delete;
    bool ready() const;
    // The notifications the server got, one line each (application, replaces
    // id, icon, summary, body, actions, hints, timeout; tab-separated).
    std::vector<std::string> received() const;

private:
    mltest::TempDir dir_{"mlui-notify"};
    platform::Task session_;
    std::optional<std::string> old_;
};

// The platform of a copy run as root: a private volumes root, and this test
// program accepted as the application that starts the copy engine.
class RootRunPlatform {
public:
    RootRunPlatform();
    ~RootRunPlatform();
    RootRunPlatform(const RootRunPlatform&) = delete;
    RootRunPlatform& operator=(const RootRunPlatform&) = delete;
    // The volumes mounted at "Source" and "Target" here become the
    // document's source and target, with their names; false when either is
    // no volume.
    bool chooseVolumes(MLSessionSettings& document) const;
    mltest::TempDir at{"mlui-run"};
};

// Stops the agent a test started, and its children.
void stopAgent();

// A plan a test hands the shared command processor itself, as root: no
// placeholder values, run mode 1, a run log in a folder of its own and the
// agent started (agentStarted). Going, it stops the agent and undoes the rest.
class DirectPlanRun {
public:
    explicit DirectPlanRun(const std::string& logsName);
    ~DirectPlanRun();
    DirectPlanRun(const DirectPlanRun&) = delete;
    DirectPlanRun& operator=(const DirectPlanRun&) = delete;
    bool agentStarted = false;

private:
    mltest::TempDir logs_;
};

}  // namespace mluitest
