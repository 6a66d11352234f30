/*
 * Turns a snapshot of a run's facts into a plan of report sections, and that plan into one merged
 * text. fromDocument() takes the snapshot, and sections() maps it to file names, opening texts and
 * command lines without running any of them. collect() writes the opening texts first, lets one
 * task per section append its tool output, and merges the files once those tasks are done. File
 * names carry the order throughout: they decide the place in the merged text and also which
 * sections volumeSectionsText() picks.
 */
#include "app/session/runs/DiagnosticsCollection.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/Dispatch.h"
#include "platform/LogChannel.h"
#include "platform/SystemPaths.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The block devices' columns both lsblk reports show.
constexpr const char* kBlockColumns = "NAME,MAJ:MIN,SIZE,RO,TYPE,FSTYPE,LABEL,UUID,MOUNTPOINTS";
// Tested with starts_with and no dot after it, so the bare value passes as well as longer ones.
// The report headers print it followed by ".*".
constexpr const char* kSubsystemPrefix = "com.fennik.Mirrorlark";

std::string tool(const char* name) { return platform::toolPath(name).string(); }

// Opens the file anew for each call, creating it when absent, and closes it on return. Successive
// calls therefore follow one another in the file, and a later reader finds the text written.
void append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// Each kept line gets a newline, so the result ends with one even when the text did not. Carriage
// returns stay in the lines.
std::string lastLinesOf(const std::string& text, std::size_t count) {
    auto lines = platform::splitLines(text, platform::CarriageReturn::keep);
    std::string out;
    // The sizes are compared before they are subtracted because the type is unsigned: 3 lines with
    // a count of 5 would wrap to a huge start index. With 5 lines and a count of 2 the loop starts
    // at index 3.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// The device facts of the source or the target: the loop devices for an
// image, the block device and its file-system probe for a volume.
std::vector<ReportCommand> deviceCommands(const char* role, const DiagnosticsVolume& v) {
    // An image has no device name in its DiagnosticsVolume, so the whole loop device list stands
    // in for a query about one device.
    if (v.isImage) return {{fmt::format("\n\n>{} (losetup):\n", role), {tool("losetup"), "--list"}, {}}};
    // Without a device name there is nothing to ask the tools, and the section keeps just its
    // opening text.
    if (!v.bsdName || v.bsdName->empty()) return {};
    const std::string device = "/dev/" + *v.bsdName;
    // For a bsdName of "sda1" both tools are asked about /dev/sda1. Each command has its own
    // header, since the two outputs share one section file.
    return {{fmt::format("\n\n>{} (lsblk):\n", role), {tool("lsblk"), "-o", kBlockColumns, device}, {}},
            {fmt::format("\n\n>{} (blkid):\n", role), {tool("blkid"), "-p", device}, {}}};
}

// journalctl's matches for the messages of this system's programs: the
// SUBSYSTEM values one after the other (one field: any of them).
std::vector<std::string> subsystemMatches(const DiagnosticsInputs& in) {
    std::vector<std::string> out;
    for (const auto& s : in.subsystems) out.push_back("SUBSYSTEM=" + s);
    return out;
}

// Puts the options common to the journal reports before the caller's arguments. Their order is
// kept, which matters for the "+" between matches.
std::vector<std::string> journal(std::vector<std::string> arguments) {
    std::vector<std::string> argv{tool("journalctl"), "--no-pager", "-o", "short-iso"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// The journal's SUBSYSTEM values that begin with this system's prefix.
std::vector<std::string> journalSubsystems() {
    // Only standard output is read, because each line of it is taken as a field value and an error
    // message must not be mistaken for one.
    auto result =
        ProcessRunner(tool("journalctl"), {"--no-pager", "-F", "SUBSYSTEM"}, ProcessRunner::Output::StandardOutputOnly)
            .withTimeout(DiagnosticsCollection::kCommandTimeLimit)
            .run();
    std::vector<std::string> out;
    // A journalctl that cannot start or fails gives an empty list. sections() then treats it like
    // a journal without messages from these subsystems.
    if (!result || !result->status.succeeded()) return out;
    for (auto& line : platform::splitLines(result->out))
        if (line.starts_with(kSubsystemPrefix)) out.push_back(line);
    // Sorting makes the order of the matches on the command line independent of the order in which
    // the journal lists them.
    std::sort(out.begin(), out.end());
    return out;
}

// This text and the next take the place of a command in the plan, so a report that cannot be made
// still has its header and a reason.
constexpr const char* kNoJournal = "(No system journal runs on this machine.)\n";
constexpr const char* kNoMessages = "(The journal holds no messages of com.fennik.Mirrorlark subsystems.)\n";

}  // namespace

// The device name is set for a volume alone and isImage for an image alone. deviceCommands()
// chooses its tools by these two, so a null disk or another kind of disk gets no commands.
DiagnosticsVolume DiagnosticsVolume::of(const std::shared_ptr<MLDisk>& disk) {
    DiagnosticsVolume v;
    if (!disk) {
        v.debugDescription = "(null)";
        return v;
    }
    v.info = disk->info();
    if (auto* volume = dynamic_cast<const MLDiskVolume*>(disk.get())) {
        v.debugDescription = volume->debugDescription();
        v.bsdName = volume->bsdName();
    } else if (auto* image = dynamic_cast<const MLDiskImageFile*>(disk.get())) {
        v.debugDescription = image->description();
        v.isImage = true;
    } else {
        v.debugDescription = disk->name();
    }
    return v;
}

// A null document leaves the volumes and symbols empty, while the times, the logging flag and the
// journal flag are still filled in. The subsystems stay empty here because finding them means
// running a tool; collect() does that later.
DiagnosticsInputs DiagnosticsInputs::fromDocument(MLSessionSettings* document,
                                                  std::chrono::system_clock::time_point transcriptStart) {
    DiagnosticsInputs in;
    if (document) {
        in.source = DiagnosticsVolume::of(document->sourceVolume());
        in.target = DiagnosticsVolume::of(document->targetVolume());
        in.symbols = document->symbolTable();
    }
    in.logCommands = MLAppSettings::sharedSettings().logCommands();
    in.transcriptStart = transcriptStart;
    // The log periods are counted from this moment, so a wait on the queue does not shift them.
    in.collectedAt = std::chrono::system_clock::now();
    in.journal = platform::LogChannel::sinks().journal;
    return in;
}

// Fractions of a second are dropped. localtime_r fills the caller's own struct instead of a shared
// one, which matters because collect() gets here from a background queue. A four-digit year makes
// 19 characters, well within the buffer.
std::string DiagnosticsCollection::periodDate(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Builds the full plan but runs none of its commands, so the device reports of "01" and "02" are
// left out and only their opening texts appear.
std::string DiagnosticsCollection::volumeSectionsText(const DiagnosticsInputs& in) {
    std::string out;
    for (const auto& section : sections(in))
        if (section.file < "05") out += section.text;
    return out;
}

// The sections are pushed in the order their names sort: "09", "0A", "10", "1A" to "1D". A new
// section needs a name that fits this order, since collect() sorts by name, and one below "05"
// would also show up in volumeSectionsText().
std::vector<ReportSection> DiagnosticsCollection::sections(const DiagnosticsInputs& in) {
    std::vector<ReportSection> out;
    out.push_back(
        {"01.out", fmt::format("\n>Source (MLDisk):\n\n{}\n", in.source.info), deviceCommands("Source", in.source)});
    out.push_back(
        {"02.out", fmt::format("\n\n>Target (MLDisk):\n\n{}\n", in.target.info), deviceCommands("Target", in.target)});
    out.push_back({"03.out",
                   fmt::format("\n>Source (MLDisk debugDescription):\n\n{}\n", in.source.debugDescription) +
                       fmt::format("\n>Target (MLDisk debugDescription):\n\n{}\n", in.target.debugDescription),
                   {}});
    std::string symbols = "\n***Execution Context (symbols)***\n\n";
    for (const auto& [name, value] : in.symbols) symbols += fmt::format("   {} = {}\n", name, value);
    out.push_back({"04.out", symbols, {}});

    // From here on the heading is in the section's own text, so the command's header is empty.
    out.push_back({"05.out", "\n\n***losetup --list***\n\n", {{"", {tool("losetup"), "--list"}, {}}}});
    out.push_back({"06.out", "\n\n***btrfs filesystem show***\n\n", {{"", {tool("btrfs"), "filesystem", "show"}, {}}}});
    out.push_back({"07.out", "\n\n***blkid***\n\n", {{"", {tool("blkid")}, {}}}});
    out.push_back({"08.out", "\n\n***findmnt***\n\n", {{"", {tool("findmnt")}, {}}}});
    out.push_back({"09.out", "\n\n***lsblk***\n\n", {{"", {tool("lsblk"), "-o", kBlockColumns}, {}}}});
    // Between "09" and "10" in name order: the hardware after the disks.
    out.push_back({"0A.out",
                   "\n\n***Hardware (lscpu, free)***\n\n",
                   {{"", {tool("lscpu")}, {}}, {"\n", {tool("free"), "-m"}, {}}}});

    // With inputs taken at 12:00:00 the period runs from 11:57:00 to 12:00:30. The half minute at
    // the end takes in messages that arrive shortly after the snapshot.
    const std::string start = periodDate(in.collectedAt - 180s);
    const std::string end = periodDate(in.collectedAt + 30s);
    const std::string runStart = periodDate(in.transcriptStart);
    const auto mine = subsystemMatches(in);
    // Makes a journal section, or one with an explanation and no command when it could not answer.
    // The missing journal is tested first, because the subsystem list is empty in that case too
    // and would give the wrong reason.
    auto section = [&](const char* file, std::string header, std::vector<std::string> argv, bool needsSubsystems,
                       std::optional<std::size_t> tail = {}) {
        if (!in.journal) return ReportSection{file, header + kNoJournal, {}};
        // Without this test the command would carry no SUBSYSTEM match at all, and journalctl
        // would print the messages of every program in the period.
        if (needsSubsystems && mine.empty()) return ReportSection{file, header + kNoMessages, {}};
        return ReportSection{file, header, {{"", journal(std::move(argv)), tail}}};
    };
    // Takes the first list by value and returns the longer copy, so the caller's list is unchanged
    // unless it is assigned.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Limited by the current boot and a line count, not by the period, so older messages appear
    // here when the last minutes were quiet.
    out.push_back(section("10.out", "\n\n*** Last 200 lines of System Log (journalctl -b -n 200) ****\n\n",
                          {"-b", "-n", "200"}, false));
    out.push_back(section("1A.out",
                          fmt::format("\n\n*** Mirrorlark subsystem messages - (journalctl SUBSYSTEM={}.* --since "
                                      "\"{}\" --until \"{}\") ***\n\n",
                                      kSubsystemPrefix, start, end),
                          with({"--since", start, "--until", end}, mine), true));
    // Matches on the process name and needs no subsystem, so it can show messages even when the
    // subsystem list is empty. The priority "info" includes everything more severe.
    out.push_back(section("1B.out",
                          fmt::format("\n\n*** Mirrorlark process error messages - (journalctl _COMM=Mirrorlark -p "
                                      "info --since \"{}\" --until \"{}\") ***\n\n",
                                      start, end),
                          {"-p", "info", "--since", start, "--until", end, "_COMM=Mirrorlark"}, false));
    // The header is shared by both branches and filled with the command that applies. It is not a
    // compile-time constant, hence fmt::runtime.
    const std::string kernelHeader = "\n\n*** Last 3 minutes of Kernel log & MLCopy error messages - ({}) ***\n\n";
    if (in.journal) {
        // The kernel's messages, and those of this system's programs when the
        // journal has any: "+" joins the two.
        std::vector<std::string> argv{"-b", "--since", start, "--until", end, "-n", "400", "_TRANSPORT=kernel"};
        // Matches on different fields must all hold unless "+" separates them, so without it only
        // messages that are both from the kernel and from a subsystem would remain. It is added
        // only when matches follow it.
        if (!mine.empty()) argv = with(with(argv, {"+"}), mine);
        out.push_back(section("1C.out",
                              fmt::format(fmt::runtime(kernelHeader),
                                          fmt::format("journalctl -k -b + SUBSYSTEM={}.* --since \"{}\" --until "
                                                      "\"{}\" -n 400",
                                                      kSubsystemPrefix, start, end)),
                              argv, false));
    } else {
        // Without a journal the kernel's ring buffer is the kernel log.
        out.push_back({"1C.out",
                       fmt::format(fmt::runtime(kernelHeader), "dmesg --ctime | tail -400"),
                       {{"", {tool("dmesg"), "--ctime"}, 400}}});
    }
    // Covers the period from the start of the transcript instead of the last three minutes, with
    // no line limit, so its size grows with the length of the run.
    if (in.logCommands) {
        std::vector<std::string> argv{"--since", runStart, "--until", end, "_TRANSPORT=kernel"};
        if (!mine.empty()) argv = with(with(argv, {"+"}), mine);
        out.push_back(section("1D.out",
                              fmt::format("\n\n*** All Mirrorlark and kernel log messages for duration of transcript - "
                                          "(journalctl SUBSYSTEM={}.* + _TRANSPORT=kernel --since \"{}\" --until "
                                          "\"{}\") ***\n\n",
                                          kSubsystemPrefix, runStart, end),
                              argv, false));
    }
    return out;
}

// Gathers header, output and closing note in memory and appends them in one go after the tool has
// ended. Nothing of a command is in the file while it still runs.
void DiagnosticsCollection::appendCommandOutput(const fs::path& file, const ReportCommand& command,
                                                std::chrono::milliseconds timeLimit) {
    std::string text = command.header;
    // A command without arguments writes its header alone. The code below takes the first element
    // as the tool's path and relies on there being one.
    if (command.argv.empty()) return append(file, text);
    const std::string name = fs::path(command.argv.front()).filename().string();
    ProcessRunner runner(command.argv.front(), {command.argv.begin() + 1, command.argv.end()});
    auto result = runner.withTimeout(timeLimit).run();
    // No result means the tool never ran. ENOENT is told apart so that a tool which is not
    // installed reads differently from one that could not be launched.
    if (!result) {
        const auto& error = runner.launchError();
        text += error && error->code == ENOENT
                    ? fmt::format("({} is not installed on this machine.)\n", name)
                    : fmt::format("({} could not be started: {})\n", name, error ? error->describe() : "");
        return append(file, text);
    }
    // The tail is cut before any note is added, so a note about a time limit or status is never
    // among the lines dropped.
    std::string output = command.lastLines ? lastLinesOf(result->out, *command.lastLines) : result->out;
    // Ends an unfinished last line, so that the note or the next command's output starts on a line
    // of its own.
    if (!output.empty() && output.back() != '\n') output += '\n';
    text += output;
    // Tested before the status, so a stopped tool gets this note and not a status line as well.
    // The limit is shown in seconds, and 1500 ms reads as 1.5.
    if (result->status.timedOut)
        text += fmt::format("({} did not finish within {} s and was stopped.)\n", name,
                            std::chrono::duration<double>(timeLimit).count());
    else if (!result->status.succeeded())
        text += fmt::format("({} ended with status {}.)\n", name, result->status.shellStatus());
    append(file, text);
}

void DiagnosticsCollection::collect(DiagnosticsInputs inputs, std::optional<std::string> diagnosticsPath,
                                    std::function<void()> completion) {
    // Every way out goes through this. It queues the completion on the main queue instead of
    // calling it, so the caller never sees it run inside collect(). A null completion is allowed.
    auto finish = [completion = std::move(completion)] {
        if (completion) platform::dispatch::Queue::main().async(completion);
    };
    // Without a run log there is no diagnostics text to write to.
    auto scratch = diagnosticsPath ? MLAppSettings::sharedSettings().pathToScratchDirectory() : std::nullopt;
    if (!scratch) return finish();
    const auto global = platform::dispatch::Queue::global(platform::dispatch::QoS::Default);
    global.async(
        [inputs = std::move(inputs), target = *diagnosticsPath, folder = fs::path(*scratch), finish, global]() mutable {
            // Has to come before sections(), which builds the matches from this list. It may take
            // up to the command time limit, which is why it waits for the background queue.
            if (inputs.journal) inputs.subsystems = journalSubsystems();
            // Every section's text first: the folder is new, so each file starts with it.
            const auto plan = sections(inputs);
            // Done before any task starts, so each file has its heading first and afterwards just
            // one task writing to it. No lock is needed.
            for (const auto& s : plan) append(folder / s.file, s.text);
            platform::dispatch::Group group;
            for (const auto& s : plan) {
                if (s.commands.empty()) continue;
                // The file path and commands are copied into the task because the plan ends with
                // the enclosing block. Sections run side by side, but the commands of one section
                // run in turn to keep their outputs in order.
                global.async(group, [file = folder / s.file, commands = s.commands] {
                    for (const auto& c : commands) appendCommandOutput(file, c);
                });
            }
            // The merge has to wait for the whole group, as the section files grow until their
            // tasks end.
            group.notify(global, [folder, target, finish] {
                std::vector<fs::path> files;
                std::error_code ec;
                // A listing error ends the loop without an exception, and the files found up to
                // then are still merged.
                for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".out") files.push_back(it->path());
                // Directory iteration gives no particular order, so the names are sorted to
                // restore the order of the plan.
                std::sort(files.begin(), files.end());
                std::string merged;
                for (const auto& f : files)
                    if (auto text = platform::readFile(f)) merged += *text;
                // Appends, so what the diagnostics text already holds stays in front. The folder
                // goes only after this, and the completion comes last, when the text is in place.
                append(target, merged);
                // Errors go into the code and are not acted on, so a folder that cannot be removed
                // does not keep the completion from running.
                fs::remove_all(folder, ec);
                finish();
            });
        });
}
