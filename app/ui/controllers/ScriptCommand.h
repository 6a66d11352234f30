#pragma once
// One scripting command while it is handled: what it is, and what its sender
// gets back once it has finished: nothing, a truth value, or a script error
// (number and text). A command finishes once; one that is dropped unfinished
// answers as it stands, so a sender never waits for nothing.
#include "app/session/ports/ScheduledCopyServices.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The script error numbers of the commands.
inline constexpr int kScriptErrorWrongArguments = 6;    // bad arguments, missing volumes, refused runs
inline constexpr int kScriptErrorCannotHandle = 4;      // the mount command
inline constexpr int kScriptErrorUserCanceled = 7777;   // a run cancelled at its timed sheet
inline constexpr int kScriptErrorNoSuchObject = -1728;  // no settings document (or volume) to use
inline constexpr int kScriptErrorInternal = -2700;      // an internal error

// An argument as the sender gave it: its text when it is one, and how it
// reads in an error message.
struct ScriptValue {
    std::optional<std::string> text;
    std::string description;
    static ScriptValue fromText(std::string t) { return {t, t}; }
};

struct ScriptAnswer {
    int errorNumber = 0;  // 0: no error
    std::string errorText;
    std::optional<bool> result;
};

class ScriptCommand {
public:
    using Reply = std::function<void(const ScriptAnswer&)>;
    ScriptCommand(ScriptCommandDescription description, Reply reply)
        : description_(std::move(description)), reply_(std::move(reply)) {}
    ~ScriptCommand() { finish(); }
    ScriptCommand(const ScriptCommand&) = delete;
    ScriptCommand& operator=(const ScriptCommand&) = delete;

    const ScriptCommandDescription& description() const { return description_; }
    void setScriptError(int number, std::string text) {
        answer_.errorNumber = number;
        answer_.errorText = std::move(text);
    }
    int scriptErrorNumber() const { return answer_.errorNumber; }
    const std::string& scriptErrorString() const { return answer_.errorText; }
    void setResult(bool result) { answer_.result = result; }
    bool isFinished() const { return !reply_; }
    void finish() {
        if (auto reply = std::exchange(reply_, {})) reply(answer_);
    }

private:
    ScriptCommandDescription description_;
    Reply reply_;
    ScriptAnswer answer_;
};
using ScriptCommandPtr = std::shared_ptr<ScriptCommand>;
