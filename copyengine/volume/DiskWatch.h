#pragma once
// Guards the target while the copy runs: an open descriptor on the target root
// keeps a plain unmount from succeeding, and when the target is unmounted
// anyway (lazily detached) or its device disappears, the copy stops with
// status 1 and the ejection message on both streams.
#include "copyengine/volume/MountedVolume.h"

namespace mlcopy {

inline constexpr const char* kEjectedMessage =
    "Copy stopped because the destination drive ejected while Mirrorlark was writing to it. Please check your "
    "drive, simplify your connections, restart your Mac and try again.";

// Starts the watch thread (never joined; it may end the process).
void startDiskWatch(const MountedVolume& target);

// Whether the target is still there as it was when the watch started.
enum class TargetState { present, unmounted, vanished };
TargetState checkTarget(const MountedVolume& target);

}  // namespace mlcopy
