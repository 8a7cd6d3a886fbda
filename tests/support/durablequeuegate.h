#ifndef DURABLEQUEUEGATE_H
#define DURABLEQUEUEGATE_H

#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>

// Holds the durable queue's thread while it is closed: whatever is posted after the gate waits
// behind it, so that a test decides when a step's result comes back, e.g. only after the task
// has been reset and started again. Nothing may wait for the queue while it is held: a file
// operation's destructor does, so tasks dropped with deleteLater() are deleted before.
class DurableQueueGate
{
public:
    DurableQueueGate(); // closed
    ~DurableQueueGate(); // opens it, so that no test leaves the queue stuck

    // Processes events until the queue has reached the gate and every result of what was posted
    // before it has been delivered to its continuation (or dropped there); false if that took
    // longer than timeoutMs.
    bool waitReached(int timeoutMs = 5000);
    void open();

private:
    // Standard primitives, so that the thread sanitizer sees the hand-over.
    struct Latch {
        std::mutex mutex;
        std::condition_variable condition;
        bool opened = false;
    };
    std::shared_ptr<Latch> latch;
    QObject receiver;      // lives on the test's thread; told when the queue reaches the gate
    bool reached = false;  // written and read on the test's thread only
};

#endif
