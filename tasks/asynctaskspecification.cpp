#include "tasks/asynctaskspecification.h"

#include "tasks/asyncfunc.h"
#include "tasks/asyncrun.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange)
{
}

void ASyncTaskSpecification::execute()
{
    failureReason.clear();
    execution.begin();
    ASyncFunc* function = createFunction();
    if (!function) {
        state = Running;
        errorCancel();
        return;
    }
    connectDefaultSignals(function);
    // The work object is deleted on the pool thread after its run; without a thread affinity it
    // belongs to no thread, so neither deleting it there nor emitting from there crosses one.
    function->moveToThread(nullptr);
    QThreadPool::globalInstance()->start(new ASyncRun(function), 0);
    state = Running;
}

void ASyncTaskSpecification::reset()
{
    // Blocks until every job in the pool has ended, not only this task's.
    QThreadPool::globalInstance()->waitForDone();
    // The ended work's queued signals may still wait in the event queue; delivered now, a late
    // result would end the next execution of this task.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    TaskSpecification::reset();
}

void ASyncTaskSpecification::connectDefaultSignals(ASyncFunc* function)
{
    // Stamped with this execution: the result of work started by an earlier one (an execution
    // begun again without a reset) does not end this one.
    const quint64 ticket = execution.ticket();
    connect(function, &ASyncFunc::runResult, this,
            [this, ticket](bool result) {
                if (execution.isCurrent(ticket, TaskExecution::InAnyState))
                    onRunResult(result);
            },
            Qt::QueuedConnection);
    connect(function, &ASyncFunc::message, this, &TaskSpecification::message,
            Qt::QueuedConnection);
    connect(function, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    // Queued like the result, and sent before it: the reason is here when the task ends.
    connect(function, &ASyncFunc::failed, this, [this](const QString& reason) { failureReason = reason; },
            Qt::QueuedConnection);
    connect(function, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress,
            Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool result)
{
    // A result for a task that was reset or ended meanwhile is dropped.
    if (state != Running)
        return;
    if (result)
        finish();
    else
        errorCancel();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal fraction)
{
    setProgress(fraction);
}
