#pragma once
// The extended diagnostics of a run that failed, was stopped or ran with
// command logging: the source's and the target's facts, the session's
// symbols, and what the system's own tools say about loop devices, block
// devices, file systems, mounts, the hardware and the logs of the last
// minutes. Every report is one section file of a new scratch folder; the
// tools run in parallel on the global queue, each from an argument vector
// and with a time limit (a tool that is missing or hangs leaves a line
// saying so, never a wait), and the files are then appended to the run's
// diagnostics text in the order of their names.
//
//   auto inputs = DiagnosticsInputs::fromDocument(doc.get(), run.transcriptStartTime());
//   DiagnosticsCollection::collect(inputs, Logger::sharedInstance().diagnosticsFilePath(), [] { close(); });
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MLDisk;
class MLSessionSettings;

// What the diagnostics tell of the source or the target.
struct DiagnosticsVolume {
    std::string info;              // MLDisk's information text
    std::string debugDescription;  // the volume's debug description
    std::optional<std::string> bsdName;
    bool isImage = false;  // a disk-image file rather than a volume

    static DiagnosticsVolume of(const std::shared_ptr<MLDisk>& disk);
};

// Everything a collection needs, taken on the main queue before it starts:
// the documents are not touched from the collection's threads.
struct DiagnosticsInputs {
    DiagnosticsVolume source, target;
    std::map<std::string, std::string> symbols;
    bool logCommands = false;
    std::chrono::system_clock::time_point transcriptStart;
    std::chrono::system_clock::time_point collectedAt;
    // Whether the system journal runs here; without it the kernel's ring
    // buffer is the only system log there is.
    bool journal = false;
    // The journal's SUBSYSTEM values of this system's programs
    // ("com.fennik.Mirrorlark.…"); found when the collection starts.
    std::vector<std::string> subsystems;

    // The current settings' volumes and symbols (a copy of the table: a
    // lookup may rebuild it), command logging and the journal as they are now.
    static DiagnosticsInputs fromDocument(MLSessionSettings* document,
                                          std::chrono::system_clock::time_point transcriptStart);
};

// One tool run of a section: its output follows `header` in the section file.
struct ReportCommand {
    std::string header;
    std::vector<std::string> argv;  // the tool's path first
    // Keep only the last lines of the output (a tail), when given.
    std::optional<std::size_t> lastLines;
};

// One section file: its text, then the output of each command in turn.
struct ReportSection {
    std::string file;  // "01.out", ...
    std::string text;
    std::vector<ReportCommand> commands;
    bool operator==(const ReportSection&) const = default;
};
inline bool operator==(const ReportCommand& a, const ReportCommand& b) {
    return a.header == b.header && a.argv == b.argv && a.lastLines == b.lastLines;
}

class DiagnosticsCollection {
public:
    static constexpr std::chrono::seconds kCommandTimeLimit{20};

    // The sections that need no tool, merged in name order: the source's and
    // target's information and debug descriptions, and the session symbols.
    // The end of a run without reports writes just these.
    static std::string volumeSectionsText(const DiagnosticsInputs& inputs);
    // Every section of a collection, in name order, with its commands.
    static std::vector<ReportSection> sections(const DiagnosticsInputs& inputs);
    // "yyyy-MM-dd HH:mm:ss" in local time, as the journal takes its periods.
    static std::string periodDate(std::chrono::system_clock::time_point t);

    // Runs the command and appends to `file` its header and then its output
    // (standard error included: it tells why a report is short); a tool that
    // is missing, killed at the time limit or ends with a failure status adds
    // one line saying so.
    static void appendCommandOutput(const std::filesystem::path& file, const ReportCommand& command,
                                    std::chrono::milliseconds timeLimit = kCommandTimeLimit);

    // The whole collection, off the main queue: a scratch folder, the
    // sections in parallel on the global queue, then their files appended to
    // `diagnosticsPath` in name order and the folder removed. `completion`
    // runs on the main queue afterwards, also when there is no path (then
    // nothing is written) or no scratch folder.
    static void collect(DiagnosticsInputs inputs, std::optional<std::string> diagnosticsPath,
                        std::function<void()> completion);
};
