#ifndef DURABLEQUEUE_H
#define DURABLEQUEUE_H

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// Runs the replace step's journal records, renames and flushes on one thread of its own, in the
// order they were posted, so that the window's thread never waits for the disk: a flush can wait
// for write-back behind the unpacking threads for a good part of a second. One thread keeps the
// order of the changes the same as the order of their records.
class DurableQueue : public QObject
{
    Q_OBJECT
public:
    // The process's queue: created on first use from the GUI thread, it lives until the end.
    static DurableQueue* instance();

    // Runs work on the queue's thread after everything posted before it, then done on this
    // object's thread, unless receiver has been deleted meanwhile. work must touch only data of
    // its own and thread-safe objects.
    void post(QObject* receiver, std::function<void()> work, std::function<void()> done);
    // Waits until everything posted so far has run (its done calls may still be queued).
    void waitForIdle();

private:
    DurableQueue();
    void runLoop();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
};

#endif
