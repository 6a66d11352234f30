/*
 * Turns the copy's running counters into machine-readable progress lines and a closing three-line
 * summary. report chooses the form by its argument, works out the fraction itself when that is 0,
 * and holds back progress lines that come too soon. After each output it asks refresh_ for a new
 * total, against which later fractions are measured.
 */
#include "copyengine/support/Progress.h"

namespace mlcopy {

void ProgressReporter::report(float x) {
    if (!enabled_) return;
    int64_t now = now_();
    // Elapsed time counts from the first enabled call, not from construction.
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    float fraction = x;
    if (x == 0) {
        // With 1000 blocks read, 200 of them pending and a total of 3200, the fraction is 800 /
        // 3200 = 0.25. An empty total gives 0 instead of a division by zero.
        int64_t done = c_.read.blocks - (pending_ ? pending_() : 0);
        fraction = c_.total.blocks > 0
                       ? static_cast<float>(static_cast<double>(done) / static_cast<double>(c_.total.blocks))
                       : 0.0f;
    }
    // 512-byte blocks to decimal megabytes: 1,000,000 blocks make 512 MB.
    double readMB = static_cast<double>(c_.read.blocks) * 512 * 1e-6;
    double writeMB = static_cast<double>(c_.write.blocks) * 512 * 1e-6;
    double skipMB = static_cast<double>(c_.skip.blocks) * 512 * 1e-6;
    unsigned long elapsed = static_cast<unsigned long>(now - start_);
    if (x != -1.0f) {
        // A line needs a gain of one hundredth or a new second since the last output, so many
        // small steps within a second print little.
        if (!(fraction - lastFraction_ >= 0.01f || now > lastTime_)) return;
        fprintf(out_, ":PROGRESS:%.4f:%llu:%llu:%llu:%llu:%f:%f:%f:%lu\n", fraction,
                static_cast<unsigned long long>(c_.total.files),
                static_cast<unsigned long long>(c_.read.files + c_.read.symlinks),
                static_cast<unsigned long long>(c_.write.files),
                static_cast<unsigned long long>(c_.skip.files + c_.skip.symlinks), readMB, writeMB, skipMB, elapsed);
    } else {
        fprintf(out_, "Evaluated %llu items occupying %.2Lf %s (%llu directories, %llu files, %llu symlinks)\n",
                static_cast<unsigned long long>(c_.read.dirs + c_.read.files + c_.read.symlinks),
                static_cast<long double>(readMB) / 1000, "GB", static_cast<unsigned long long>(c_.read.dirs),
                static_cast<unsigned long long>(c_.read.files), static_cast<unsigned long long>(c_.read.symlinks));
        fprintf(out_, "Copied  %llu items totaling  %.2Lf %s (%llu directories, %llu files, %llu symlinks)\n",
                static_cast<unsigned long long>(c_.write.files + c_.write.symlinks),
                static_cast<long double>(writeMB) / 1000, "GB", static_cast<unsigned long long>(c_.write.dirs),
                static_cast<unsigned long long>(c_.write.files), static_cast<unsigned long long>(c_.write.symlinks));
        // A run of less than a second counts as one, which keeps the division below valid.
        unsigned long secs = elapsed ? elapsed : 1;
        // Skipped data counts towards the rate: 300 MB written and 700 MB skipped in 10 seconds
        // give 1.00 GB at 100.00 MB/s.
        double cloned = writeMB + skipMB;
        fprintf(out_, "Cloned  %.2Lf %s of data in %lu seconds at an effective transfer rate of %.2f %s/s\n",
                static_cast<long double>(cloned) / 1000, "GB", secs, cloned / static_cast<double>(secs), "MB");
    }
    fflush(out_);
    lastTime_ = now;
    lastFraction_ = fraction;
    if (refresh_) {
        int64_t t = refresh_();
        // A negative answer keeps the previous total.
        if (t >= 0) c_.total.blocks = t;
    }
}

}  // namespace mlcopy
