#pragma once
// The main queue of the platform layer, driven by the Qt event loop: work
// queued for the main thread wakes the loop, which drains the queue between
// its own events. One pump per application, made on the main thread.
#include <QObject>

#include <atomic>

class MainQueuePump : public QObject {
public:
    MainQueuePump();
    ~MainQueuePump() override;

private:
    void drain();
    std::atomic<bool> scheduled_{false};
};
