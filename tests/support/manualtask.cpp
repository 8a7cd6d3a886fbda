/*
 * A scriptable TaskSpecification whose execute() either stays running or ends at once, depending
 * on behaviour. It counts executions, resets and cancel requests, and reports the preset tick
 * counters from timeTick().
 */
#include "manualtask.h"

ManualTask::ManualTask(const QString& name, double parentProgressRange, QObject* parent,
                       Behaviour behaviour)
    : TaskSpecification(parent, parentProgressRange),
      name(name),
      behaviour(behaviour)
{
}

void ManualTask::setTickCounters(quint64 done, quint64 total, quint64 speed, bool downloading)
{
    tickDone = done;
    tickTotal = total;
    tickSpeed = speed;
    tickDownloading = downloading;
}

void ManualTask::execute()
{
    // The frame address, not a local's: AddressSanitizer may move locals to a heap-allocated frame.
    stackMarker = reinterpret_cast<quintptr>(__builtin_frame_address(0));
    ++executeCount;
    if (log)
        log->append(QStringLiteral("start ") + name);
    state = Running;
    // With StayRunning the task is still Running when execute() returns.
    if (behaviour == FinishAtOnce)
        finish();
    else if (behaviour == FailAtOnce)
        errorCancel();
}

void ManualTask::reset()
{
    ++resetCount;
    TaskSpecification::reset();
}

void ManualTask::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                          bool& downloading)
{
    downloadDone = tickDone;
    downloadTotal = tickTotal;
    speed = tickSpeed;
    downloading = tickDownloading;
}

void ManualTask::userCanceled()
{
    ++cancelRequestCount;
    TaskSpecification::userCanceled();
    // The base class is told first; the task ends itself only when enabled and still Running, so a
    // request to a task that has already ended is only counted.
    if (endOnUserCancel && state == Running)
        userCancel();
}
