#ifndef ASYNCTASKSPECIFICATION_H
#define ASYNCTASKSPECIFICATION_H

#include "tasks/taskspecification.h"

class ASyncFunc;

// A task whose work runs on the global thread pool in a work object; the task itself lives on the
// GUI thread and ends when the work's result arrives through the event loop.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject* parent, double parentProgressRange);

    // Why the last execution's work failed, in the system's words; empty when not known.
    QString getFailureReason() const { return failureReason; }

public slots:
    void execute() override;
    void reset() override;
    virtual ASyncFunc* createFunction() = 0;
    virtual void connectDefaultSignals(ASyncFunc* function);
    virtual void runDone(bool result);

protected slots:
    void onRunResult(bool res);
    void onProgress(qreal progress);

protected:
    QString failureReason;
};

#endif
