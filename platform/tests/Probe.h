#pragma once
// Child programs for tests: the test program itself, started again with
// MLTEST_PROBE=<name>, runs the named probe before main and exits with its result.
// A probe gets a fresh process (its own environment, configuration, signals).
//
//   ML_PROBE(my_probe) { ...; return 0; }            // in a test source
//   auto argv = mlprobe::argv("my_probe");          // how to start it
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace mlprobe {

inline bool check(const char* name, int (*fn)()) {
    const char* want = std::getenv("MLTEST_PROBE");
    if (want && std::string_view(want) == name) _exit(fn());
    return false;
}

inline std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace mlprobe

#define ML_PROBE(name)                                                                          \
    static int name##_probe();                                                                  \
    [[maybe_unused]] static const bool name##_registered = mlprobe::check(#name, name##_probe); \
    static int name##_probe()
