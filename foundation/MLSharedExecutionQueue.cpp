/*
 * Creates one serial queue on first use and derives child serial queues from it, so blocks
 * submitted to different children still run one at a time.
 */
#include "foundation/MLSharedExecutionQueue.h"

using platform::dispatch::QoS;
using platform::dispatch::Queue;

MLSharedExecutionQueue::MLSharedExecutionQueue()
    : executionQueue_(Queue::serial("com.fennik.mirrorlark.transcript.EQ", QoS::Unspecified)) {}

MLSharedExecutionQueue& MLSharedExecutionQueue::sharedInstance() {
    // Never destroyed: blocks may still run on the queue while the process ends.
    static MLSharedExecutionQueue* instance = new MLSharedExecutionQueue();
    return *instance;
}

Queue MLSharedExecutionQueue::addAncestorQueueWithLabel(const std::string& label) const {
    return addAncestorQueueWithQoS(label, QoS::Utility);
}

Queue MLSharedExecutionQueue::addAncestorQueueWithQoS(const std::string& label, QoS qos) const {
    // The third argument is the target queue; without it the new queue would be independent and
    // its blocks could overlap those of its siblings.
    return Queue::serial(label, qos, executionQueue_);
}
