// mlbackupbytime: started every minute by its launch agent's timer (and once
// by the application when it removes the agent). Starts the copies due now,
// stays while another is due in the next minute, else leaves one wake-up
// event for the next due copy and exits.
#include "foundation/Log.h"
#include "platform/Power.h"
#include "scheduler/triggers/ByTimeTrigger.h"
#include "scheduler/triggers/TriggerSupport.h"

#include <fmt/format.h>

int main() {
    const Log log = LogFactory::helper("mlbackupbytime");
    log.info("Looking for Mirrorlark");
    auto bundle = triggers::applicationBundle();
    if (!bundle) {
        log.error("Couldn\u2018t find Mirrorlark application");
        return 1;
    }
    log.info("Using Mirrorlark from " + bundle->string());
    auto programs = ByTimeTrigger::programsOfBundle(*bundle);
    log.info("Automated Copy Controller path is " + programs.controller.string());

    log.info("Creating power assertion.");
    auto assertion =
        platform::Power::preventIdleSleep("Mirrorlark time-based scheduled copy check.", "mlbackupbytime Smart Wake");
    const int created = assertion.isActive() ? 0 : 1;
    log.info(fmt::format("Power asssertion created - createdAssertion = {}", created));

    ByTimeTrigger(programs, ByTimeTrigger::systemEnvironment()).run();

    log.info("Heading out, canceling power assertion.");
    if (created == 0) assertion.release();
    return 0;
}
