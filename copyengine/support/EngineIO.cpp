#include "copyengine/support/EngineIO.h"

#include "copyengine/support/FatalStop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mlcopy {

std::string vformat(const char* fmt, va_list ap) {
    va_list aq;
    va_copy(aq, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string s(n + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(n);
    return s;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

static void put(FILE* f, const std::string& s) {
    // No line of another thread follows a fatal error's.
    stopIfFatal();
    // One locked write per message so the watch thread never interleaves.
    flockfile(f);
    fwrite(s.data(), 1, s.size(), f);
    fputc('\n', f);
    fflush(f);
    funlockfile(f);
}

void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    put(stdout, s);
}

void errLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    put(stderr, s);
}

void both(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    put(stdout, s);
    put(stderr, s);
}

void flushBeforeExit() {
    long ms = 1000;
    if (const char* e = getenv("MLCOPY_EXIT_PAUSE_MS")) ms = strtol(e, nullptr, 10);
    fflush(stdout);
    usleep(static_cast<useconds_t>(ms) * 1000);
    fflush(stderr);
    usleep(static_cast<useconds_t>(ms) * 1000);
}

static const char* progName() { return "MLCopy"; }

void beginFatalReport() { requestFatalStop(); }

void fatalErr(int status, bool alsoStdout, const char* fmt, ...) {
    int saved = errno;
    beginFatalReport();
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    if (alsoStdout) put(stdout, s);
    std::string line = std::string(progName()) + ": " + s + "\n: " + strerror(saved) + "\n";
    fputs(line.c_str(), stderr);
    flushBeforeExit();
    _exit(status);
}

void fatalErrx(int status, bool alsoStdout, const char* fmt, ...) {
    beginFatalReport();
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    if (alsoStdout) put(stdout, s);
    std::string line = std::string(progName()) + ": " + s + "\n\n";
    fputs(line.c_str(), stderr);
    flushBeforeExit();
    _exit(status);
}

void warnErr(const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    std::string line = std::string(progName()) + ": " + s + ": " + strerror(saved) + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

void warnxLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    std::string line = std::string(progName()) + ": " + s + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

}  // namespace mlcopy
