#pragma once
// Test doubles of the application shell for the session logic: a scripted
// alert presenter that records every alert and answers from a script, and a
// main controller whose answers tests set; plus a private HOME and XDG folders.
#include "app/session/headless/HeadlessMainController.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLAppSettings.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mlsessiontest {

// One scripted answer: `response` after `delayMs` milliseconds (0: at once,
// before beginSheet returns; else later, from the main queue, as a click
// comes). A response of none never answers: the owner must end the sheet
// itself. `onShown` runs when the sheet is shown (a test attaches a volume
// from there, say).
struct ScriptedAnswer {
    std::optional<long> response;
    int delayMs = 0;
    std::function<void()> onShown;
};

class ScriptedAlertPresenter : public AlertPresenter {
public:
    struct Shown {
        AlertRequest request;
        std::optional<long> endedWith;  // how the sheet ended
    };

    ScriptedAlertPresenter() { AlertPresenter::setShared(this); }
    ~ScriptedAlertPresenter() override {
        AlertPresenter::setShared(nullptr);
        *alive_ = false;
    }

    void script(ScriptedAnswer a) { answers_.push_back(std::move(a)); }
    const std::vector<Shown>& shown() const { return shown_; }
    std::vector<std::string> messages() const {
        std::vector<std::string> m;
        for (const auto& s : shown_) m.push_back(s.request.messageText);
        return m;
    }

    std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& r, std::function<void(long)> completion) override {
        shown_.push_back({r, std::nullopt});
        size_t index = shown_.size() - 1;
        auto sheet = std::make_shared<Sheet>(this, index, std::move(completion));
        ScriptedAnswer a = next();
        if (a.onShown) a.onShown();
        if (a.response && a.delayMs == 0) {
            sheet->answer(*a.response);
        } else if (a.response) {
            // The answer of a later click: on the main queue, unless the
            // sheet was ended meanwhile (answer() ignores a second answer).
            platform::dispatch::Queue::main().after(std::chrono::milliseconds(a.delayMs),
                                                    [sheet, alive = alive_, response = *a.response] {
                                                        if (*alive) sheet->answer(response);
                                                    });
        }
        return sheet;
    }

private:
    ScriptedAnswer next() {
        if (answers_.empty()) return ScriptedAnswer{};  // never answers
        ScriptedAnswer a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }

    class Sheet : public AlertSheet {
    public:
        Sheet(ScriptedAlertPresenter* p, size_t i, std::function<void(long)> c) : p_(p), i_(i), c_(std::move(c)) {}
        void end(long response) override { answer(response); }
        bool isVisible() const override { return !done_; }
        void answer(long response) {
            if (done_) return;
            done_ = true;
            p_->shown_[i_].endedWith = response;
            if (c_) c_(response);
        }

    private:
        ScriptedAlertPresenter* p_;
        size_t i_;
        std::function<void(long)> c_;
        bool done_ = false;
    };

    std::deque<ScriptedAnswer> answers_;
    std::vector<Shown> shown_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A main controller whose answers the test sets.
class FakeMainController : public HeadlessMainController {
public:
    FakeMainController() { MainControllerServices::setShared(this); }
    ~FakeMainController() override { MainControllerServices::setShared(nullptr); }
    std::optional<std::string> downloadURL() const override { return downloadURL_; }
    bool volumeRequiresConversion(const MLDisk& t, const MLDisk& s) const override {
        return requiresConversion_ ? requiresConversion_(t, s) : false;
    }
    std::optional<std::string> downloadURL_;
    std::function<bool(const MLDisk&, const MLDisk&)> requiresConversion_;
};

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and TMPDIR inside a
// fresh folder for the test's life; the old values come back afterwards.
class PrivateHome {
public:
    PrivateHome() : dir_("mlsession-home") {
        set("HOME", dir_.path());
        set("XDG_DATA_HOME", dir_.path() / ".local/share");
        set("XDG_CONFIG_HOME", dir_.path() / ".config");
        set("XDG_STATE_HOME", dir_.path() / ".local/state");
        unsetenv("XDG_RUNTIME_DIR");
        saved_.push_back({"XDG_RUNTIME_DIR", oldRuntime_});
    }
    ~PrivateHome() {
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    void set(const std::string& k, const std::filesystem::path& v) {
        const char* old = getenv(k.c_str());
        saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
        std::filesystem::create_directories(v);
        setenv(k.c_str(), v.c_str(), 1);
    }
    mltest::TempDir dir_;
    std::optional<std::string> oldRuntime_ =
        getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(getenv("XDG_RUNTIME_DIR")) : std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private HOME with fresh user defaults and a fresh application settings
// object for the test's life; both are reset again before HOME comes back.
class FreshSettings {
public:
    FreshSettings() {
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
    }
    ~FreshSettings() {
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }
    const std::filesystem::path& path() const { return home_.path(); }

private:
    PrivateHome home_;
};

// The words bash makes of `words` (the arguments of a simple command), parsed
// and expanded by a real bash in the folder `cwd` and printed by printf; none
// when that bash fails. Whatever a word runs by accident runs in `cwd`.
inline std::optional<std::vector<std::string>> shellWords(const std::string& words, const std::filesystem::path& cwd) {
    std::string folder;
    for (char c : cwd.string()) folder += c == '\'' ? std::string("'\\''") : std::string(1, c);
    auto r = mltest::run(
        {"/bin/bash", "--noprofile", "--norc", "-c", "cd '" + folder + "' || exit 97\nprintf '%s\\0' " + words});
    if (r.status != 0) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t end = r.out.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        out.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace mlsessiontest
