#pragma once
// The start of a program without a display (command-line programs, tests):
// the headless implementations of the ports become this process's defaults,
// which an installed implementation (a test's, say) overrides for a while.
//
//   int main() { installHeadlessDefaults(); ... }
void installHeadlessDefaults();
