#pragma once
// The one instance of a port that a process uses: the one installed (the
// application's, a test's), else the default that the program's start set
// (headless/HeadlessDefaults for command-line programs and tests). A process
// that set neither stops with a message naming the port: a port without an
// implementation is a fault of the program's start, not something to guess.
#include <atomic>

[[noreturn]] void sharedPortMissing(const char* name);

template <class Port>
class SharedPort {
public:
    explicit constexpr SharedPort(const char* name) : name_(name) {}

    Port& get() const {
        if (Port* p = installed_.load()) return *p;
        if (Port* d = fallback_.load()) return *d;
        sharedPortMissing(name_);
    }
    void install(Port* port) { installed_.store(port); }
    void setDefault(Port* port) { fallback_.store(port); }

private:
    const char* name_;
    std::atomic<Port*> installed_{nullptr};
    std::atomic<Port*> fallback_{nullptr};
};
