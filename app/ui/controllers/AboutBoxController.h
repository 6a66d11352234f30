#pragma once
// The about box: a borderless white panel with the application's icon, name,
// version and credits that scroll by themselves. Shown, it stays still for
// 3 s, then the credits move up one point every 0.06 s (and stay at their
// end); the first key press or click, the application losing the focus, or
// the panel no longer being the active window hides it. Every showing starts
// again from the top.
//
// Display-free: the panel on screen is an AboutBoxPanelView the widget layer
// (or a test) sets; the waits are main-queue continuations.
#include "platform/Plist.h"

#include <cstdint>
#include <optional>
#include <string>

class AboutBoxPanelView {
public:
    virtual ~AboutBoxPanelView() = default;
    virtual void setVersionText(const std::string& text) = 0;
    // The credits, as HTML.
    virtual void setCreditsHTML(const std::string& html) = 0;
    virtual void center() = 0;
    // Makes the panel the active window, in front.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderOut() = 0;
    // The top of the credits' visible part, in points.
    virtual double visibleTop() const = 0;
    // Scrolls the credits to put `y` at the top (as far as they go).
    virtual void scrollTo(double y) = 0;
};

class AboutBoxController {
public:
    static constexpr double kStillSeconds = 3.0;
    static constexpr double kScrollInterval = 0.06;

    static AboutBoxController& sharedInstance();

    // The panel: filled (version, credits), centred.
    void setPanel(AboutBoxPanelView* panel);
    AboutBoxPanelView* panel() const { return panel_; }

    // "Version %@ (v%@)", only the short version without a bundle version,
    // none without a short version.
    static std::optional<std::string> versionText(const platform::plist::Value& infoDictionary);
    // The bundle's "Credits.html"; none without it.
    static std::optional<std::string> creditsHTML();

    void showAboutBox();
    void hideAboutBox();
    // Key presses and clicks in the panel hide it and are used up.
    bool handlesKeyDown();
    bool handlesMouseDown();
    // The application is no longer active, or the panel no longer its active window.
    void applicationWillResignActive();
    void panelDidResignMain();

    void startScrollingAnimation();
    void stopScrollingAnimation();
    void scrollOneUnit();
    void setScrollAmount(double y);

    bool isShown() const { return shown_; }
    bool isScrolling() const { return scrolling_; }
    bool scrollStartPending() const { return startPending_; }

private:
    void scheduleTick(std::uint64_t generation);
    AboutBoxPanelView* panel_ = nullptr;
    bool shown_ = false;
    bool scrolling_ = false;
    bool startPending_ = false;
    // Counts showings and timer starts: a wait from an earlier one does nothing.
    std::uint64_t startGeneration_ = 0, timerGeneration_ = 0;
};
