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
        // The report is complete once it is flushed. The registry's disk watch
        // and its queue may still be handling a disk event on another thread;
        // ending without static destructors keeps that thread from touching
        // objects that normal exit would already have destroyed.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "MLDiag: %s\n", e.what());
        return 2;
    }
}
