#pragma once
// MLSnapshotUtil: the command-line client of the snapshot service. One run
// sends one request and prints its outcome; only the application may use it.
namespace snapshots {

// Parses the arguments, validates them, sends the request and prints the
// outcome; answers the exit status (0, 1, or 64 for a usage error).
int runSnapshotUtil(int argc, char** argv);

}  // namespace snapshots
