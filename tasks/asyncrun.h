#ifndef ASYNCRUN_H
#define ASYNCRUN_H

#include <QRunnable>

#include <atomic>

class ASyncFunc;

// Carries one work object into the thread pool; the pool deletes the runnable after run(), and the
// runnable deletes the work object with it.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc* function);
    ~ASyncRun() override;

    void run() override;

private:
    // Published with release and taken with acquire: the hand-off to the pool thread must not depend on
    // the pool's own locking, which race checkers cannot see in an uninstrumented Qt.
    std::atomic<ASyncFunc*> function; // owned
};

#endif
