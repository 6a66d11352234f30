#pragma once
// MLAgent: the root process that runs a copy run's shell commands one at a time
// over its pipes (command mode, no arguments), or schedules and cancels one
// wake-up event (wake mode, two arguments).
namespace mlagent {

inline constexpr char kStopWord[] = "%%%-IAWO-%%%";
inline constexpr char kDoneMarker[] = "****DONE****\n";

int agentMain(int argc, char** argv);

}  // namespace mlagent
