// pmset: only "-g sched", the schedule of power events, one line per event:
// " [0]  wake at 01/15/27 03:04:00 by 'mlbackupbytime'" (seven blank-separated
// pieces, the date and time fourth and fifth, in local time).
#include "platform/PowerEvents.h"
#include "platform/tools/Tool.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

int pmsetMain(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "-g" && args[1] == "sched") {
        auto events = platform::PowerEvents().scheduled();
        if (!events) {
            std::fprintf(stderr, "pmset: %s\n", events.error().localizedDescription.c_str());
            return 1;
        }
        if (events->empty()) return 0;
        std::printf("Scheduled power events:\n");
        for (std::size_t i = 0; i < events->size(); ++i) {
            const auto& e = (*events)[i];
            std::tm local{};
            localtime_r(&e.date, &local);
            char when[32];
            std::strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &local);
            std::printf(" [%zu]  %s at %s by '%s'\n", i, e.type.c_str(), when, e.identifier.c_str());
        }
        return 0;
    }
    std::fprintf(stderr, "usage: pmset -g sched\n");
    return 1;
}

platform::tools::Registration reg("pmset", pmsetMain);

}  // namespace
