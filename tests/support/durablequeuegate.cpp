/*
 * Blocks the durable queue with one posted task. On the queue's thread, that task queues a note
 * back to the test's thread and then waits on the latch until open() is called.
 */
#include "support/durablequeuegate.h"

#include "fileops/durable/durablequeue.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QTest>

DurableQueueGate::DurableQueueGate()
    : latch(std::make_shared<Latch>())
{
    // The task keeps its own reference to the latch.
    std::shared_ptr<Latch> gate = latch;
    QObject* told = &receiver;
    bool* flag = &reached;
    DurableQueue::instance()->post(
        &receiver,
        [gate, told, flag] {
            // Posted to the test's thread like the results before it, so it arrives after them.
            QMetaObject::invokeMethod(told, [flag] { *flag = true; }, Qt::QueuedConnection);
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->condition.wait(lock, [&gate] { return gate->opened; });
        },
        [] {});
}

DurableQueueGate::~DurableQueueGate()
{
    open();
    // Returns only once the released task is done, since that task writes through pointers into
    // this object.
    DurableQueue::instance()->waitForIdle();
}

bool DurableQueueGate::waitReached(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!reached && !deadline.hasExpired())
        QTest::qWait(1);
    return reached;
}

void DurableQueueGate::open()
{
    // The flag is set under the mutex, so the waiting predicate cannot miss it between its check
    // and its wait.
    std::lock_guard<std::mutex> lock(latch->mutex);
    latch->opened = true;
    latch->condition.notify_all();
}
