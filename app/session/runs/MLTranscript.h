#pragma once
// A copy plan (transcript) as the command processor runs it: phases, each with
// actions, each with commands. The same structure holds a plan as read from its
// property list and the plan after preparation (phase names numbered and
// localized, the four action texts filled in, symbols substituted into every
// command, the files the commands need collected).
//
//   auto plan = MLTranscript::fromPlist(plist::readFile(path).value());
//   CommandProcessor::sharedProcessor()._setTranscript(std::move(*plan));
#include "app/session/ports/PlaceholderResolver.h"
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

// Keys of the plan's property list.
namespace TranscriptKey {
inline constexpr const char* kType = "Type";
inline constexpr const char* kCompatibleOS = "CompatibleOS";
inline constexpr const char* kPhaseList = "PhaseList";
inline constexpr const char* kPhase = "Phase";
inline constexpr const char* kActionList = "ActionList";
inline constexpr const char* kAction = "Action";
inline constexpr const char* kInfoMsg = "infoMsg";
inline constexpr const char* kStatusViewClass = "StatusViewClass";
inline constexpr const char* kCommandList = "CommandList";
inline constexpr const char* kCommand = "command";
inline constexpr const char* kParseMethod = "parseMethod";
}  // namespace TranscriptKey

struct TranscriptCommand {
    // The shell command: session symbols (before preparation) and run-time
    // placeholders "\(name)" (until the command is sent).
    std::string command;
    // Shown and logged while the command runs.
    std::string infoMsg;
    // The parse method of the command's output lines, with its colon
    // ("PLXclone:"); none when the plan names none.
    std::optional<std::string> parseMethod;
    // After preparation: the command in tokens, literal text (the plan's text
    // with the session symbols' values in place) and the plan's own run-time
    // placeholders. Only these are filled when the command is sent: a "\(" that
    // a value brought in is text. Empty before preparation.
    std::vector<Token> tokens{};

    // The tokens to fill: those of preparation, or, for a command made as it
    // is sent (all of its text its author's own), those of its text.
    std::vector<Token> placeholderTokens() const { return tokens.empty() ? Command(command).tokenize() : tokens; }
};

struct TranscriptAction {
    // The run predicate of the settings document that switches the action on;
    // "" for an action that always runs; none when the plan has no such key.
    std::optional<std::string> action;
    // The key prefix of the action's localized texts, as the plan gives it.
    std::string infoMsg;
    // After preparation: the texts of infoMsg + ".pending", ".active",
    // ".complete" and ".error", in this order.
    std::vector<std::string> infoTexts;
    std::optional<std::string> statusViewClass;
    std::vector<TranscriptCommand> commandList;

    // The text logged when the action starts (the second of the four texts; ""
    // before preparation).
    const std::string& activeText() const;
};

struct TranscriptPhase {
    // The key of the phase's name; after preparation "N. localized name".
    std::string phase;
    std::vector<TranscriptAction> actionList;
};

struct MLTranscript {
    std::string type;                                      // "Build", "Replicate", "Image", "Restore", "Upgrade"
    std::optional<std::vector<std::string>> compatibleOS;  // none: every system version
    std::vector<TranscriptPhase> phaseList;
    // After preparation: the files the commands need, in the order found.
    std::vector<std::string> necessaryFiles;

    // The plan from its property list (the top-level dictionary). Fails (domain
    // "MLTranscript", code 1) when the structure is not that of a plan: a
    // missing "PhaseList", a phase without "ActionList", an action without
    // "CommandList", a command without a "command" text, or a value of the
    // wrong type. An action's "infoMsg" may be the key prefix (a plan as read)
    // or the array of four texts (a prepared plan).
    static std::expected<MLTranscript, MLError> fromPlist(const platform::plist::Value& plan);
    // The property-list form of the plan (a prepared action's texts as the array).
    platform::plist::Value toPlist() const;
};
