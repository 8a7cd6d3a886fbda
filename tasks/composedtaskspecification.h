#ifndef COMPOSEDTASKSPECIFICATION_H
#define COMPOSEDTASKSPECIFICATION_H

#include "tasks/taskspecification.h"

#include <QHash>
#include <QList>

// A task made of subtasks: starts them in order of addition, at most maxParallel at a time, stops
// starting new ones after a cancel, and ends with a state derived from all of them.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, double parentProgressRange, QObject* parent);
    ~ComposedTaskSpecification() override;

    void addSubTask(TaskSpecification* subTask);
    void executeSubTasks();
    TaskState getStateFromSubTasks() const;
    void clearSubTasks();

    const QList<TaskSpecification*>& getAllSubTasks() const { return allSubTasks; }
    int getMaxParallel() const { return maxParallel; }

    // How many subtask progress values the exact re-summations have read so far. Progress updates
    // are summed incrementally, so this stays linear in the number of updates.
    quint64 progressTermsRead() const { return termsRead; }

signals:
    void startNextTask();

public slots:
    void reset() override;
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                  bool& downloading) override;
    void userCanceled() override;
    virtual void subtasksDone();
    virtual void connectSignals(TaskSpecification* subTask);

protected:
    // The reset of a task that makes its subtasks anew at each execution: drops them, then resets
    // like ComposedTaskSpecification::reset(). Its reset() clears its own state, then ends here.
    void discardSubTasks();
    // Ends this execution at once with state (Finished, ErrorCanceled or UserCanceled), however the
    // subtasks still end: done is reported once, also when called from a subtask's own signal.
    void endEarly(TaskState state);

private slots:
    void onStartNextTask();
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification* subTask);
    void onSubTaskCanceled(TaskSpecification* subTask);

protected:
    // The subtasks are children of this task; the lists only order them.
    QList<TaskSpecification*> allSubTasks;
    QList<TaskSpecification*> pendingSubTasks;
    QList<TaskSpecification*> runningSubTasks;
    QList<TaskSpecification*> doneSubTasks;
    int maxParallel;
    bool subTaskCanceled;

private:
    void endAs(TaskState how); // anything but Finished and UserCanceled is an error
    void reportDoneOnce();
    void resumSubTaskProgress();

    bool doneReported; // this execution's end has been reported; no subtask may report it again

    // Running sum of the subtasks' progress, with the value each subtask last contributed.
    double subTaskProgressSum;
    QHash<const TaskSpecification*, double> summedProgress;
    const TaskSpecification* progressSource; // the subtask whose update is being summed; not owned
    qsizetype updatesSinceExactSum;
    quint64 termsRead;
};

#endif
