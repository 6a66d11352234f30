#pragma once
// One process-wide serial queue through which the background queues that touch
// the volume registry and the live volumes drain, so that their work never
// overlaps: each child keeps its own label and quality of service but runs its
// blocks as blocks of the shared queue.
//
// Never wait synchronously on one child from a block of another (or of the
// shared queue): both drain through the same serial queue, so the wait would
// wait for itself. Wait only from the main thread.
#include <string>

#include "platform/Dispatch.h"

class MLSharedExecutionQueue {
public:
    // Made on first use (thread-safe) and kept for the life of the process.
    static MLSharedExecutionQueue& sharedInstance();

    MLSharedExecutionQueue(const MLSharedExecutionQueue&) = delete;
    MLSharedExecutionQueue& operator=(const MLSharedExecutionQueue&) = delete;

    // The shared serial queue "com.fennik.mirrorlark.transcript.EQ".
    const platform::dispatch::Queue& executionQueue() const { return executionQueue_; }

    // A new serial queue with `label` whose target is the shared queue; the caller
    // owns it. Quality of service utility unless given.
    platform::dispatch::Queue addAncestorQueueWithLabel(const std::string& label) const;
    platform::dispatch::Queue addAncestorQueueWithQoS(const std::string& label, platform::dispatch::QoS qos) const;

    std::string description() const { return "description not yet implemented"; }

private:
    MLSharedExecutionQueue();
    platform::dispatch::Queue executionQueue_;
};
