#ifndef SLOWFILEOPFUNC_H
#define SLOWFILEOPFUNC_H

#include "tasks/asyncfunc.h"

#include <QString>

#include <atomic>

// Base of the work objects that copy or unpack one file on the thread pool; they own copies of
// both paths and touch nothing else.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString& sourcePath, const QString& destinationPath);

    // When set (not owned; must outlive the run): looked at between chunks, and once it is true
    // the operation fails soon, leaving no output behind, as any failure does.
    void setStopFlag(const std::atomic<bool>* stop) { stopFlag = stop; }

protected:
    bool stopRequested() const { return stopFlag && stopFlag->load(std::memory_order_relaxed); }

    const std::atomic<bool>* stopFlag = nullptr;
    QString sourcePath;
    QString destinationPath;
};

#endif
