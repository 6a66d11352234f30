// MLDiag: prints the diagnostics report on standard output. Takes no
// arguments (any given are ignored) and reads no environment of its own.
#include <cstdio>
#include <exception>

#include "MLDiag/DiagnosticsReport.h"
#include "MLDiag/EmbeddedInfo.h"

int main() {
    try {
        ReportOutput out = ReportOutput::standardOutput();
        DiagnosticsReport report(out, SettingsManager::shared(), DiskutilOptions::forThisSystem());
        return report.run(embeddedInfoDictionary(), stderr);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "MLDiag: %s\n", e.what());
        return 2;
    }
}
