#include "app/ui/controllers/MainQueuePump.h"

#include "platform/Dispatch.h"

#include <QMetaObject>

MainQueuePump::MainQueuePump() {
    // Any thread may queue work; the wake-up only schedules one drain on the
    // loop, however many blocks arrive before it runs.
    platform::dispatch::setMainQueueWakeUp([this] {
        if (scheduled_.exchange(true)) return;
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
    });
    if (platform::dispatch::mainQueueHasWork())
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
}

MainQueuePump::~MainQueuePump() { platform::dispatch::setMainQueueWakeUp({}); }

void MainQueuePump::drain() {
    scheduled_ = false;
    platform::dispatch::drainMainQueue();
}
