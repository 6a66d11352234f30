#pragma once
// The main controller's scripting extension: clients are queued as they ask,
// "appStatus" tells the real status only to the head of the queue, each
// scheduled copy's status (not queued, queued, running) for the scheduled-copies
// window, the sleep-preventing activity held while clients are queued, the
// change notification, and the quit a client asked for while others waited.
#include "app/session/scripting/MLAppleScriptClient.h"

#include <cstdint>
#include <memory>
#include <string>

enum MLScheduledCopyStatus : long {
    MLScheduledCopyNotQueued = 0,
    MLScheduledCopyQueued = 1,
    MLScheduledCopyRunning = 2
};

class ScriptingStatus {
public:
    static constexpr const char* kMLScheduledCopyJobChangeNotification = "kMLScheduledCopyJobChangeNotification";
    static constexpr const char* kActivityReason = "Active Scheduled Copies";
    // The user-initiated activity options (they include keeping the system from idle sleep).
    static constexpr uint64_t kActivityOptions = 0x00FFFFFF;

    // Queues the client (a run command, a quit while others wait, a read of
    // "appStatus" or "currentSettingsDocument"); a quit is kept as the deferred quit.
    static void enqueueClientWithClient(const std::shared_ptr<MLAppleScriptClient>& client);
    // "appStatus" for the request now being handled ('Busy', 'Idle', 'Done', 'Err ').
    static uint32_t appStatus();
    // A read of the key "appStatus" by the current request: its client is queued
    // first, then the status is answered.
    static uint32_t readAppStatusForCurrentRequest();
    static long statusForScheduledJobWithSettingsPath(const std::string& path);

    // The state of the extension, for the window and for tests.
    static uint64_t eventCount();
    static bool holdsActivity();
    static bool holdsInhibitor();
    static bool hasDeferredQuit();
    // Forgets the deferred quit, the counter and the activity (tests).
    static void resetForTesting();
};
