// MLDiag: prints the diagnostics report on standard output. Takes no
// arguments (any given are ignored) and reads no environment of its own.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "MLDiag/DiagnosticsReport.h"
#include "MLDiag/EmbeddedInfo.h"

int main() {
    // The report only reads: the registry must not store what it finds.
    MLDiskManager::setReadOnly();
    try {
        ReportOutput out = ReportOutput::standardOutput();
        DiagnosticsReport report(out, SettingsManager::shared(), DiskutilOptions::forThisSystem());
        int status = report.run(embeddedInfoDictionary(), stderr);
        // The registry's disk watch and its queue end before main does, so
        // that no disk event is handled among objects exit destroys.
        MLDiskManager::stopSession();
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "MLDiag: %s\n", e.what());
        MLDiskManager::stopSession();
        return 2;
    }
}
