#pragma once
// MLCopy from its entry point to the hand-off to the walk: options, volume
// checks, banner, parent-application check, the target watch, the stop
// signals, then the copy.
namespace mlcopy {

int mlcopyMain(int argc, char** argv);

}  // namespace mlcopy
