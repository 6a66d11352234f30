#pragma once
// Output conventions of the copy engine: every message is one or more lines on
// standard output, flushed at once; what must fail the run goes (also) to
// standard error. Fatal conditions end the program in the err/errx form after
// the exit hook has let the last lines reach the application.
#include <cstdarg>
#include <string>

namespace mlcopy {

// printf-style line on standard output (a line feed is added), then flushed.
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same on standard error.
void errLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same on both streams (standard output first).
void both(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The exit hook: flush standard output, pause, flush standard error, pause.
// Tests shorten the pauses through the environment (MLCOPY_EXIT_PAUSE_MS).
void flushBeforeExit();

// Several threads may fail at once (copies on a full target): the first one
// to end the program stops the others and reports, any other waits here for
// the end. Called by the fatal forms below, and before the lines that lead up
// to one.
void beginFatalReport();

// err(status, text): "MLCopy: text\n: <strerror(errno)>\n" on standard error,
// after the exit hook. The text has first been printed on standard output
// unless `alsoStdout` is false.
[[noreturn]] void fatalErr(int status, bool alsoStdout, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// errx(status, text): "MLCopy: text\n\n" on standard error after the exit hook.
[[noreturn]] void fatalErrx(int status, bool alsoStdout, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// warn / warnx forms (the program goes on).
void warnErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warnxLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mlcopy
