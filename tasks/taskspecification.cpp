/*
 * Holds a task's state and its progress scaled into the parent's share, and emits the signals that
 * report a task's end or progress upward; reset() also ends the current execution, so results
 * still on their way are dropped.
 */
#include "tasks/taskspecification.h"

TaskSpecification::TaskSpecification(QObject* parent, double parentProgressRange)
    : QObject(parent),
      cancelRequested(false),
      parentProgressRange(parentProgressRange),
      progress(0.0),
      state(Idle),
      execution(this, [this] { return state == Running; })
{
}

void TaskSpecification::setParentProgressRange(double range)
{
    parentProgressRange = range;
}

void TaskSpecification::setProgress(double fraction)
{
    // Scaled here, so the stored and emitted value is already a share of the parent: with a range
    // of 0.25, a fraction of 0.5 gives 0.125.
    progress = fraction * parentProgressRange;
    emit updateProgress(progress);
}

void TaskSpecification::finish()
{
    state = Finished;
    setProgress(1.0);
    emit finished(this);
}

void TaskSpecification::errorCancel()
{
    state = ErrorCanceled;
    emit canceled(this);
}

void TaskSpecification::userCancel()
{
    state = UserCanceled;
    emit canceled(this);
}

void TaskSpecification::reset()
{
    // A result still on its way belongs to the execution that ends here.
    execution.end();
    cancelRequested = false;
    state = Idle;
    setProgress(0.0);
}

void TaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                                 bool& downloading)
{
    downloadDone = 0;
    downloadTotal = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::userCanceled()
{
    cancelRequested = true;
}
