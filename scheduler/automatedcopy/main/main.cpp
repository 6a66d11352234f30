// mlautomatedcopycontroller: runs saved settings packages without a user at the
// keyboard, by driving the application over its scripting interface.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "scheduler/automatedcopy/ScheduledCopies.h"

int main(int argc, char** argv) {
    try {
        return automatedcopy::controllerMain(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "mlautomatedcopycontroller", e.what());
        return 1;
    }
}
