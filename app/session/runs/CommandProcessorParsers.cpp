// The parse methods of the command processor: each reads one output line of
// its kind of command and turns it into the command's progress, the status
// detail of the next notification and run-log lines.
#include "app/session/runs/CommandProcessor.h"
#include "app/session/text/StringSplit.h"

#include "app/session/logs/Logger.h"
#include "foundation/NumberText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

using platform::plist::Array;
using platform::plist::Value;

namespace {

// Holds the parsers for command output and the table that finds them by name. invokeParseMethod
// looks up the name and calls the parser with one line; the parser logs through info, publishes
// text or figures with setStatus and leaves its progress in percentCommand_. The asr and installer
// parsers remember earlier lines in parse_, so resetParseState has to run between commands, or one
// command's percentages and phase would carry over into the next.
uint64_t toU64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }
double toDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

void info(const std::string& text) { Logger::sharedInstance().log(text, Logger::kInfo); }

// The table is built on the first call, so it does not depend on the order in which static objects
// are set up. The colon is part of each key, and a name without it is not found. A null line is
// dropped here, except for infoMsg:, whose parser does not read it.
const std::map<std::string, std::function<void(CommandProcessor&, const std::string*)>>& methods() {
    static const std::map<std::string, std::function<void(CommandProcessor&, const std::string*)>> m{
        {"PLXclone:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.PLXclone(*l);
         }},
        {"asrRestore:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.asrRestore(*l);
         }},
        {"asrReplicate:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.asrReplicate(*l);
         }},
        {"diskutilErase:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.diskutilErase(*l);
         }},
        {"installPackage:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.installPackage(*l);
         }},
        {"echo:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.echo(*l);
         }},
        {"infoMsg:", [](CommandProcessor& p, const std::string* l) { p.infoMsg(l); }},
        {"shortIndeterminate:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.shortIndeterminate(*l);
         }},
        {"indeterminate:",
         [](CommandProcessor& p, const std::string* l) {
             if (l) p.indeterminate(*l);
         }},
    };
    return m;
}

}  // namespace

bool CommandProcessor::hasParseMethod(const std::string& name) { return methods().contains(name); }

// False means that the name is unknown. A known name with a null line still answers true, although
// its parser may not have run.
bool CommandProcessor::invokeParseMethod(const std::string& name, const std::string* line) {
    auto it = methods().find(name);
    if (it == methods().end()) return false;
    it->second(*this, line);
    return true;
}

// Replaces the whole struct, so a field added to ParseState is reset too. percentCommand_ and
// infoMsg_ lie outside it and keep their values.
void CommandProcessor::resetParseState() { parse_ = ParseState{}; }

void CommandProcessor::PLXclone(const std::string& line) {
    if (!line.starts_with(":PROGRESS:")) {
        info(fmt::format("      {}\n", line));
        return;
    }
    auto parts = splitString(line, ':');
    // The exact count makes every index up to parts[10] valid. A progress line with another number
    // of fields is dropped, with no log line and no change of status or percent.
    if (parts.size() != 11) return;
    percentCommand_ = static_cast<float>(toDouble(parts[2]));
    // The receiver gets eight values by position, in the order of fields 3 to 10: four unsigned
    // integers, three doubles, then one unsigned integer. Text that is not a number becomes 0.
    Array detail{Value::unsignedInteger(toU64(parts[3])),
                 Value::unsignedInteger(toU64(parts[4])),
                 Value::unsignedInteger(toU64(parts[5])),
                 Value::unsignedInteger(toU64(parts[6])),
                 Value(toDouble(parts[7])),
                 Value(toDouble(parts[8])),
                 Value(toDouble(parts[9])),
                 Value::unsignedInteger(toU64(parts[10]))};
    setStatus(Value(std::move(detail)));
}

// Each line may move the stored percent; a line that matches nothing leaves it as it was, and the
// status is then built from the stored value.
void CommandProcessor::asrRestore(const std::string& line) {
    std::string text = line + "\n";
    std::replace(text.begin(), text.end(), '\t', ' ');
    auto& st = parse_;
    if (line.find("Validating target...") != std::string::npos)
        st.restorePercent = 1;
    else if (line.find("Erasing target") != std::string::npos)
        st.restorePercent = 2;
    else if (line.find("Validating sizes...") != std::string::npos) {
        // Setting the flag here makes this very line appear as "Restoring... 3% complete", and the
        // lines after it are shown the same way until the percent reaches 100.
        st.restorePercent = 3;
        st.restoring = true;
    } else if (line.find("Restoring  ...") != std::string::npos)
        st.restorePercent = 5;
    else {
        // Progress lines may begin with dots, which are skipped to reach the number. The cast is
        // needed because isdigit is undefined for negative char values.
        std::size_t at = line.find_first_not_of('.');
        if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(line[at]))) {
            long n = std::strtol(line.c_str() + at, nullptr, 10);
            // The added 7 places the copy above the set-up steps, which use 1 to 5: "....20" gives
            // 27, and 100 stays 100.
            st.restorePercent = n < 100 ? static_cast<int32_t>(n + 7) : 100;
        }
    }
    if (st.restoring) {
        text = fmt::format(" Restoring... {}% complete\n", st.restorePercent);
        // The flag is dropped only after the text is made, so the line that reaches 100 is still
        // shown as a percentage and later lines appear in their own words.
        st.restoring = st.restorePercent < 100;
    }
    // A bare "done" is neither logged nor shown, but the percent below is still set.
    if (line != "done") {
        info("     " + text);
        setStatus(Value(text));
    }
    percentCommand_ = static_cast<float>(st.restorePercent) / 100.0f;
}

// Reads tab-separated records whose first field is the kind. volumeIndex is 0 or 1 while that
// record is being filled and 2 when no volume is active; stage 1 is the only stage that reports a
// fraction.
void CommandProcessor::asrReplicate(const std::string& line) {
    if (line.empty()) return;
    auto& st = parse_;
    auto fields = splitString(line, '\t');
    // A missing field reads as an empty string, which the number conversions below turn into 0.
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    // Taken before the record is handled, and used only where volumeIndex is below 2, so the idle
    // value 2 never shows up as "Data Volume" through this label.
    const std::string label = st.volumeIndex == 0 ? "System Volume" : "Data Volume";
    const std::string& kind = fields[0];
    if (kind == "DVSZ") {
        st.records[0].total = std::strtoll(field(1).c_str(), nullptr, 10);
        st.records[1].total = std::strtoll(field(2).c_str(), nullptr, 10);
        st.volumeIndex = 2;
        st.stage = 0;
        setStatus(Value("Initializing"));
        info("Initializing\n");
    } else if (kind == "XSTA") {
        if (field(1) == "start") st.stage = 0;
    } else if (kind == "PSTT") {
        int previous = st.volumeIndex;
        // After DVSZ has set 2, the first PSTT selects record 0 and the second selects record 1.
        st.volumeIndex = previous == 2 ? 0 : previous == 0 ? 1 : 2;
        std::string text = fmt::format("Replicating {}\n", previous == 2 ? "System Volume" : "Data Volume");
        info(text);
        setStatus(Value(text));
        // Only the volume that starts is set to zero. The first volume's count stays, so the
        // overall fraction goes on from there when the second begins.
        if (st.volumeIndex < 2) st.records[st.volumeIndex].copied = 0;
        st.stage = 1;
    } else if (kind == "PINF") {
        // Before the first volume starts there is no record to count into.
        if (st.volumeIndex < 2) {
            auto& r = st.records[st.volumeIndex];
            // The field is a percentage of this volume: 25 with a total of 2000 gives 500 copied.
            r.copied =
                static_cast<int64_t>(static_cast<float>(toDouble(field(1))) / 100.0 * static_cast<double>(r.total));
            setStatus(Value(fmt::format("Replicating {}, {} of {} copied", label, fileSizeString(r.copied),
                                        fileSizeString(r.total))));
        }
    } else if (kind == "PSTP") {
        if (st.volumeIndex < 2) {
            info(fmt::format("Completed {} replication.  Copied {}\n", label,
                             fileSizeString(st.records[st.volumeIndex].total)));
            // Only the end of the second volume leads to stage 2, which turns the progress below
            // to -1.
            if (st.volumeIndex == 1) {
                st.stage = 2;
                setStatus(Value("Finalizing"));
                info("Finalizing\n");
            }
        }
    } else {
        info(fmt::format("      {}\n", line));
    }
    // Both volumes share one bar, weighted by size: totals of 100 and 300 with 100 and 60 copied
    // give 160 / 400 = 0.4. The test for a total above 0 prevents a division by zero.
    int64_t total = st.records[0].total + st.records[1].total;
    if (st.stage == 1 && total > 0)
        percentCommand_ = static_cast<float>(static_cast<double>(st.records[0].copied + st.records[1].copied) /
                                             static_cast<double>(total));
    else
        percentCommand_ = -1;
}

void CommandProcessor::diskutilErase(const std::string& line) {
    // The marks are tried in order and the first one found in the line wins. A line with none of
    // them is logged and leaves the progress where it was.
    static const std::pair<const char*, float> milestones[] = {{"Unmount old disk", 0.15f},
                                                               {"Erasing ", 0.40f},
                                                               {"Initialized ", 0.80f},
                                                               {"Remounting volume", 0.90f},
                                                               {"Remounted at ", 1.0f}};
    for (const auto& [text, progress] : milestones) {
        if (line.find(text) != std::string::npos) {
            percentCommand_ = progress;
            break;
        }
    }
    info(fmt::format("      {}\n", line));
}

void CommandProcessor::installPackage(const std::string& line) {
    if (!line.starts_with("installer:")) {
        info(fmt::format("      {}\n", line));
        return;
    }
    auto fields = splitString(line, ':');
    // Guards the access to fields[1].
    if (fields.size() < 2) return;
    auto& st = parse_;
    const std::string& f1 = fields[1];
    if (f1 == "PHASE") {
        std::size_t at = line.find("PHASE");
        // Cuts from the whole line instead of using the next field, so colons inside the text
        // survive: "installer:PHASE:Step 1: copy" gives "Step 1: copy". The size test keeps substr
        // from throwing when the line ends at PHASE.
        st.installerPhase = (at + 6 <= line.size() ? line.substr(at + 6) : std::string()) + "\n";
        info("      " + *st.installerPhase);
        setStatus(Value(*st.installerPhase + " "));
    } else if (f1 == "STATUS") {
        std::size_t at = line.find("STATUS");
        std::string status = at + 7 <= line.size() ? line.substr(at + 7) : std::string();
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // The search runs on a lower-case copy, so "Complete" counts too. Such a status is shown
        // but not logged.
        if (lower.find("complete") == std::string::npos) info(fmt::format("      {}\n", status));
        // The last phase is put in front of each status; before any phase has arrived, the status
        // stands alone.
        setStatus(Value(st.installerPhase.value_or(std::string()) + status));
    } else if (f1.starts_with("%")) {
        float v = static_cast<float>(toDouble(f1.substr(1)));
        // The larger of the new and the last value keeps the bar from moving back: 0.40 after 0.60
        // stays 0.60. The result never goes above 0.95.
        float p = std::min(0.95f, std::max(v, st.lastInstallerFraction));
        percentCommand_ = p;
        st.lastInstallerFraction = p;
    } else {
        info(fmt::format("     {}\n", f1));
    }
}

void CommandProcessor::echo(const std::string& line) {
    setStatus(Value(line));
    info(fmt::format("      {}\n", line));
    percentCommand_ = -1;
}

// The text comes from infoMsg_, not from the output, so it must be set before the call, and each
// call repeats it.
void CommandProcessor::infoMsg(const std::string* /*line*/) {
    setStatus(Value(infoMsg_));
    info(fmt::format("      {}\n", infoMsg_));
    percentCommand_ = -1;
}

// Logs without touching the status, so the text shown earlier stays, unlike with echo.
void CommandProcessor::shortIndeterminate(const std::string& line) {
    info(fmt::format("      {}\n", line));
    percentCommand_ = -1;
}

void CommandProcessor::indeterminate(const std::string& line) {
    info(fmt::format("      {}\n", line));
    // This value is the only difference from shortIndeterminate, so code that reads
    // percentCommand_ must keep -10 and -1 apart.
    percentCommand_ = -10;
}
