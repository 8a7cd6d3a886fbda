#ifndef ASYNCRUN_H
#define ASYNCRUN_H

#include <QRunnable>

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
    ASyncFunc* function; // owned
};

#endif
