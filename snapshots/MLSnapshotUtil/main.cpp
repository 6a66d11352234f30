/*
 * Passes the arguments on and returns the resulting exit status.
 */
#include "snapshots/MLSnapshotUtil/MLSnapshotUtil.h"

int main(int argc, char** argv) { return snapshots::runSnapshotUtil(argc, argv); }
