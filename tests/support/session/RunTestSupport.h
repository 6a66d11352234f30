#pragma once
// Helpers of the copy-run tests: a placeholder resolver over a fixed table,
// a recorder of the run notifications (name, time, dictionary), and the main
// controller's answer to a failed command (it halts the run).
#include "app/session/logs/Logger.h"
#include "app/session/ports/PlaceholderResolver.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace mlsessiontest {

// Fills "\(name)" from a table, each value quoted as the execution context
// quotes it; an unknown name fails as the execution context does.
class TableResolver : public PlaceholderResolver {
public:
    explicit TableResolver(std::map<std::string, std::string> table) : table_(std::move(table)) {}
    std::expected<std::string, MLError> resolveSymbolsWithTokens(const std::vector<Token>& tokens) override {
        ++calls;
        onQueue = !platform::dispatch::isMainThread();
        return fillPlaceholders(tokens, [&](const std::string& name) -> std::expected<std::string, MLError> {
            auto it = table_.find(name);
            if (it == table_.end())
                return std::unexpected(
                    MLError("ExecutionContext", 1, "Error identifying Resolver - Invalid symbol " + name + " "));
            return it->second;
        });
    }
    std::string debugDescription() override {
        std::string d = "- source reference: test\n- target reference: test\n";
        for (const auto& [k, v] : table_) d += "> " + k + " => " + v + "\n";
        return d;
    }
    int calls = 0;
    bool onQueue = false;

private:
    std::map<std::string, std::string> table_;
};

struct RecordedNotification {
    std::string name;
    std::chrono::steady_clock::time_point at;
    platform::plist::Value info;
};

inline const std::vector<std::string>& runNotificationNames() {
    static const std::vector<std::string> names{
        CommandProcessor::kTranscriptStartNotification,    CommandProcessor::kPhaseStartNotification,
        CommandProcessor::kActionStartNotification,        CommandProcessor::kCommandStatusUpdateNotification,
        CommandProcessor::kActionCompleteNotification,     CommandProcessor::kPhaseCompleteNotification,
        CommandProcessor::kTranscriptCompleteNotification, CommandProcessor::kCommandFailedNotification,
        CommandProcessor::kTranscriptAbortedNotification};
    return names;
}

// Records the run notifications; answers "MLCommandFailedNotification" by
// halting the run, as the main window's controller does.
class RunRecorder {
public:
    explicit RunRecorder(bool haltOnFailure = true) {
        auto& nc = platform::NotificationCenter::defaultCenter();
        for (const auto& name : runNotificationNames())
            tokens_.push_back(nc.addObserver(name, nullptr, [this, haltOnFailure](const platform::Notification& n) {
                const auto* v = std::any_cast<platform::plist::Value>(&n.object);
                seen.push_back({n.name, std::chrono::steady_clock::now(), v ? *v : platform::plist::Value()});
                if (haltOnFailure && n.name == CommandProcessor::kCommandFailedNotification)
                    CommandProcessor::sharedProcessor().haltProcessing();
            }));
    }
    ~RunRecorder() {
        for (auto t : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& s : seen) n.push_back(s.name);
        return n;
    }
    bool has(const std::string& name) const {
        for (const auto& s : seen)
            if (s.name == name) return true;
        return false;
    }
    // The run has ended: completed or aborted.
    bool ended() const {
        return has(CommandProcessor::kTranscriptCompleteNotification) ||
               has(CommandProcessor::kTranscriptAbortedNotification);
    }
    // Runs the main loop until `name` was posted (or the time is up).
    bool runUntil(const std::string& name, std::chrono::milliseconds timeout) {
        return platform::RunLoop::main().runUntil([&] { return has(name); },
                                                  std::chrono::steady_clock::now() + timeout);
    }
    std::vector<RecordedNotification> seen;

private:
    std::vector<platform::NotificationCenter::Token> tokens_;
};

// The plan of the tests: one phase, one action, the given commands.
inline MLTranscript planOf(std::vector<TranscriptCommand> commands, std::string phase = "1. Testing") {
    MLTranscript t;
    t.type = "Build";
    TranscriptAction a;
    a.action = "";
    a.infoMsg = "test";
    a.infoTexts = {"Waiting", "Running the test", "Test done", "Test failed"};
    a.commandList = std::move(commands);
    t.phaseList.push_back({std::move(phase), {std::move(a)}});
    return t;
}

// The entries of the open run log: kind ("Info" or "Error") and text.
struct Entry {
    std::string kind, text;
};

inline std::vector<Entry> logEntries() {
    std::vector<Entry> entries;
    const auto& log = Logger::sharedInstance().currentLog();
    if (!log) return entries;
    const std::string& t = log->text().string();
    static const std::regex head(R"(\| \d\d:\d\d:\d\d [AP]M \| (Info|Error) \| )");
    std::vector<std::pair<std::size_t, std::smatch>> heads;
    for (auto it = std::sregex_iterator(t.begin(), t.end(), head); it != std::sregex_iterator(); ++it)
        heads.push_back({static_cast<std::size_t>(it->position()), *it});
    for (std::size_t i = 0; i < heads.size(); ++i) {
        std::size_t from = heads[i].first + heads[i].second.length();
        std::size_t to = i + 1 < heads.size() ? heads[i + 1].first : t.size();
        entries.push_back({heads[i].second[1].str(), t.substr(from, to - from)});
    }
    return entries;
}

inline std::vector<std::string> entryTexts(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : logEntries())
        if (e.kind == kind) out.push_back(e.text);
    return out;
}

inline bool hasEntry(const std::string& kind, const std::string& text) {
    for (const auto& e : logEntries())
        if (e.kind == kind && e.text == text) return true;
    return false;
}

// Runs the main loop until the run completes or is aborted (or the time is up);
// answers whether it ended.
inline bool runUntilTheRunEnds(RunRecorder& recorder, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    bool ended = platform::RunLoop::main().runUntil(
        [&] {
            return recorder.has(CommandProcessor::kTranscriptCompleteNotification) ||
                   recorder.has(CommandProcessor::kTranscriptAbortedNotification);
        },
        std::chrono::steady_clock::now() + timeout);
    // Late lines and notifications of the last command.
    platform::RunLoop::main().runFor(std::chrono::milliseconds(300));
    return ended;
}

// The run log as saved, followed by its diagnostics text when there is one.
inline std::string savedRunLogAndDiagnostics() {
    Logger::sharedInstance().saveLog();
    const auto path = Logger::sharedInstance().logFilePath();
    if (!path) return {};
    std::string text = mltest::readFile(*path);
    if (std::filesystem::exists(*path + ".diagnostics")) text += mltest::readFile(*path + ".diagnostics");
    return text;
}

}  // namespace mlsessiontest
