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

// The text of a printf-style call, in `into`.
#define ML_MESSAGE(fmt, into)                               \
    va_list into##Arguments;                                \
    va_start(into##Arguments, fmt);                         \
    const std::string into = vformat(fmt, into##Arguments); \
    va_end(into##Arguments)

std::string format(const char* fmt, ...) {
    ML_MESSAGE(fmt, s);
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
    ML_MESSAGE(fmt, s);
    put(stdout, s);
}

void errLine(const char* fmt, ...) {
    ML_MESSAGE(fmt, s);
    put(stderr, s);
}

void both(const char* fmt, ...) {
    ML_MESSAGE(fmt, s);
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

// The end of the program after a fatal error: the text on standard output
// when asked, "MLCopy: text" and `tail` on standard error, then the exit hook.
[[noreturn]] static void endWith(int status, bool alsoStdout, const std::string& text, const std::string& tail) {
    if (alsoStdout) put(stdout, text);
    fputs((std::string(progName()) + ": " + text + tail).c_str(), stderr);
    flushBeforeExit();
    _exit(status);
}

void fatalErr(int status, bool alsoStdout, const char* fmt, ...) {
    int saved = errno;
    beginFatalReport();
    ML_MESSAGE(fmt, s);
    endWith(status, alsoStdout, s, std::string("\n: ") + strerror(saved) + "\n");
}

void fatalErrx(int status, bool alsoStdout, const char* fmt, ...) {
    beginFatalReport();
    ML_MESSAGE(fmt, s);
    endWith(status, alsoStdout, s, "\n\n");
}

// A warning on standard error: "MLCopy: text" and `tail`.
static void warnWith(const std::string& text, const std::string& tail) {
    fputs((std::string(progName()) + ": " + text + tail).c_str(), stderr);
    fflush(stderr);
}

void warnErr(const char* fmt, ...) {
    int saved = errno;
    ML_MESSAGE(fmt, s);
    warnWith(s, std::string(": ") + strerror(saved) + "\n");
}

void warnxLine(const char* fmt, ...) {
    ML_MESSAGE(fmt, s);
    warnWith(s, "\n");
}

}  // namespace mlcopy
