#pragma once
// The record of a package's last unattended run in its ".scheduledJobProperties"
// file: start and stop time, the run log's path and how the run ended
// ("normal", "command failed", "error"). It follows the command processor's run
// notifications; the file is written (atomically) only for unattended runs of
// a package other than the hidden default settings, with "running" at the
// start and the final word at the end, so that a reader never takes a run in
// progress, or one the application did not live to finish, for a success.
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

#include <optional>
#include <string>

class MLScheduledJobProperties {
public:
    static constexpr const char* kFileName = ".scheduledJobProperties";
    static constexpr const char* kStartTimestamp = "MLScheduleStartTimestamp";
    static constexpr const char* kStopTimestamp = "MLScheduleStopTimestamp";
    static constexpr const char* kLogFileName = "MLLogFileName";
    static constexpr const char* kExitStatus = "MLExitStatus";
    static constexpr const char* kSynopsis = "MLScheduledJobSynopsis";

    MLScheduledJobProperties();
    ~MLScheduledJobProperties();
    MLScheduledJobProperties(const MLScheduledJobProperties&) = delete;
    MLScheduledJobProperties& operator=(const MLScheduledJobProperties&) = delete;

    void beginSession();
    void endSession();
    void writeToPackage();
    // A scripted run refused before it started: a new run log holding the
    // message, and "error" in the file.
    void logPreFlightError(const std::string& message);

    void transcriptStart();
    void transcriptComplete();
    void commandFailed();
    void transcriptAborted();

    const std::optional<std::string>& fileName() const { return fileName_; }
    const std::optional<platform::plist::Value>& properties() const { return properties_; }

private:
    void finish(const char* exitStatus);

    std::optional<std::string> fileName_;
    std::optional<platform::plist::Value> properties_;
    bool sessionOpen_ = false;
    platform::NotificationCenter::Token tokens_[4] = {};
};

// The text colour of a scheduled-copies row by its exit status.
enum class ExitStatusColor { ControlText, Red };
struct MLFontColorForExitStatus {
    static constexpr const char* kTransformerName = "exitStatusColorTransformer";
    static bool allowsReverseTransformation() { return false; }
    static ExitStatusColor transformedValue(bool exitStatusIsNormal) {
        return exitStatusIsNormal ? ExitStatusColor::ControlText : ExitStatusColor::Red;
    }
};
