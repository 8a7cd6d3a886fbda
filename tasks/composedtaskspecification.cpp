#include "tasks/composedtaskspecification.h"

#include <QCoreApplication>
#include <QEvent>

#include <utility>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, double parentProgressRange,
                                                     QObject* parent)
    : TaskSpecification(parent, parentProgressRange),
      maxParallel(maxParallel),
      subTaskCanceled(false),
      doneReported(false),
      subTaskProgressSum(0.0),
      progressSource(nullptr),
      updatesSinceExactSum(0),
      termsRead(0)
{
    // Queued, so that a subtask always starts from the event loop: the stack does not grow with the
    // number of subtasks, and a finishing subtask has returned before its successor starts.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // The subtasks die with this object anyway. Deleting them now instead of through deleteLater()
    // spares each of them a search of the whole event queue for its deferred-delete event.
    const QList<TaskSpecification*> subTasks = std::exchange(allSubTasks, {});
    for (TaskSpecification* subTask : subTasks) {
        subTask->disconnect(this);
        delete subTask;
    }
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* subTask)
{
    allSubTasks.append(subTask);
    pendingSubTasks.append(subTask);
    connectSignals(subTask);
    // Counted in by the update below, from nothing.
    summedProgress.insert(subTask, 0.0);
    const TaskSpecification* outer = std::exchange(progressSource, subTask);
    onUpdateProgress(0.0);
    progressSource = outer;
}

void ComposedTaskSpecification::executeSubTasks()
{
    // Start events of an earlier execution that were still queued when this task was reset would
    // otherwise start extra subtasks now.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    subTaskCanceled = false;
    doneReported = false;
    state = Running;
    const qsizetype n = qMin<qsizetype>(pendingSubTasks.size(), maxParallel);
    if (n <= 0) {
        reportDoneOnce();
        return;
    }
    for (qsizetype i = 0; i < n; ++i)
        emit startNextTask();
}

TaskSpecification::TaskState ComposedTaskSpecification::getStateFromSubTasks() const
{
    bool anyUserCanceled = false;
    bool allFinished = true;
    for (const TaskSpecification* subTask : allSubTasks) {
        switch (subTask->getState()) {
        case ErrorCanceled:
            return ErrorCanceled;
        case UserCanceled:
            anyUserCanceled = true;
            break;
        case Finished:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    if (anyUserCanceled)
        return UserCanceled;
    if (allFinished)
        return Finished;
    if (cancelRequested)
        return UserCanceled;
    if (subTaskCanceled)
        return ErrorCanceled;
    return Running;
}

void ComposedTaskSpecification::clearSubTasks()
{
    for (TaskSpecification* subTask : std::as_const(allSubTasks)) {
        subTask->disconnect(this);
        subTask->deleteLater();
    }
    allSubTasks.clear();
    pendingSubTasks.clear();
    runningSubTasks.clear();
    doneSubTasks.clear();
    summedProgress.clear();
    subTaskProgressSum = 0.0;
    updatesSinceExactSum = 0;
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification* subTask : std::as_const(allSubTasks))
        subTask->reset();
    pendingSubTasks = allSubTasks;
    runningSubTasks.clear();
    doneSubTasks.clear();
    subTaskCanceled = false;
    doneReported = false;
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    resumSubTaskProgress();
    TaskSpecification::reset();
}

void ComposedTaskSpecification::discardSubTasks()
{
    clearSubTasks();
    // With no subtasks left, this resets only what an execution left behind: the flags, the
    // queued starts and the progress sums.
    ComposedTaskSpecification::reset();
}

void ComposedTaskSpecification::endEarly(TaskState how)
{
    if (doneReported)
        return;
    // Set before the signal: a subtask that ends afterwards, or a handler of this very signal,
    // finds the execution already reported.
    doneReported = true;
    endAs(how);
}

void ComposedTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal,
                                         quint64& speed, bool& downloading)
{
    // The counters are added to, not cleared: the caller starts them at zero.
    downloading = false;
    for (TaskSpecification* subTask : std::as_const(allSubTasks)) {
        quint64 done = 0;
        quint64 total = 0;
        quint64 bytesSinceTick = 0;
        bool active = false;
        subTask->timeTick(done, total, bytesSinceTick, active);
        if (active)
            downloading = true;
        speed += bytesSinceTick;
        // A subtask that does not know its size yet would make the fraction jump.
        if (total != 0) {
            downloadDone += done;
            downloadTotal += total;
        }
    }
}

void ComposedTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state != Running)
        return;
    // A subtask may end at once and with it this task, whose owner may then reset it (which clears
    // the request): iterate over a copy, and tell no freshly reset subtask to cancel.
    const QList<TaskSpecification*> subTasks = allSubTasks;
    for (TaskSpecification* subTask : subTasks) {
        if (!cancelRequested)
            break;
        subTask->userCanceled();
    }
}

void ComposedTaskSpecification::subtasksDone()
{
    endAs(getStateFromSubTasks());
}

void ComposedTaskSpecification::endAs(TaskState how)
{
    switch (how) {
    case Finished:
        finish();
        break;
    case UserCanceled:
        userCancel();
        break;
    default:
        errorCancel();
        break;
    }
}

void ComposedTaskSpecification::connectSignals(TaskSpecification* subTask)
{
    connect(subTask, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(subTask, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    connect(subTask, &TaskSpecification::error, this, &TaskSpecification::error);
    // The functor tells onUpdateProgress() which subtask changed. QObject::sender() would tell it
    // too, but it searches all connections to this task, which makes each update cost as much as
    // the number of subtasks.
    connect(subTask, &TaskSpecification::updateProgress, this, [this, subTask](qreal doneFrac) {
        const TaskSpecification* outer = std::exchange(progressSource, subTask);
        onUpdateProgress(doneFrac);
        progressSource = outer;
    });
    connect(subTask, &TaskSpecification::message, this, &TaskSpecification::message);
}

void ComposedTaskSpecification::onStartNextTask()
{
    // A start event that outlived its execution (the task was reset or ended meanwhile).
    if (state != Running)
        return;
    if (!pendingSubTasks.isEmpty() && !subTaskCanceled && !cancelRequested) {
        // Removing the first element of a QList only moves its start: constant time.
        TaskSpecification* subTask = pendingSubTasks.takeFirst();
        runningSubTasks.append(subTask);
        subTask->execute();
    } else if (runningSubTasks.isEmpty()) {
        reportDoneOnce();
    }
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    // Only the changed subtask's contribution is replaced; without a known subtask, re-sum all.
    const auto it = progressSource ? summedProgress.find(progressSource) : summedProgress.end();
    if (it == summedProgress.end()) {
        resumSubTaskProgress();
    } else {
        const double now = progressSource->getProgress();
        subTaskProgressSum += now - it.value();
        it.value() = now;
        // Re-sum exactly once per allSubTasks.size() updates: rounding errors stay bounded and the
        // cost per update stays constant on average.
        if (++updatesSinceExactSum > allSubTasks.size())
            resumSubTaskProgress();
    }
    setProgress(subTaskProgressSum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* subTask)
{
    runningSubTasks.removeOne(subTask);
    doneSubTasks.append(subTask);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* subTask)
{
    runningSubTasks.removeOne(subTask);
    doneSubTasks.append(subTask);
    subTaskCanceled = true;
    if (runningSubTasks.isEmpty())
        reportDoneOnce();
}

void ComposedTaskSpecification::reportDoneOnce()
{
    if (doneReported)
        return;
    doneReported = true;
    subtasksDone();
}

void ComposedTaskSpecification::resumSubTaskProgress()
{
    double sum = 0.0;
    for (const TaskSpecification* subTask : std::as_const(allSubTasks)) {
        const double value = subTask->getProgress();
        summedProgress[subTask] = value;
        sum += value;
    }
    termsRead += quint64(allSubTasks.size());
    subTaskProgressSum = sum;
    updatesSinceExactSum = 0;
}
