#ifndef TASKSPECIFICATION_H
#define TASKSPECIFICATION_H

#include "tasks/taskexecution.h"

#include <QObject>
#include <QString>

// One node of a run's task tree: its state, its weighted share of the parent's progress and the
// signals through which it reports upward. A task ends exactly once per execution.
class TaskSpecification : public QObject
{
    Q_OBJECT
public:
    enum TaskState { Idle = 0, Running = 1, Finished = 2, ErrorCanceled = 3, UserCanceled = 4 };
    Q_ENUM(TaskState)

    TaskSpecification(QObject* parent, double parentProgressRange);

    void setParentProgressRange(double range);
    void setProgress(double fraction);
    void finish();
    void errorCancel();
    void userCancel();

    TaskState getState() const { return state; }
    double getProgress() const { return progress; }
    double getParentProgressRange() const { return parentProgressRange; }
    bool isCancelRequested() const { return cancelRequested; }

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);

public slots:
    virtual void execute() = 0;
    virtual void reset();
    virtual void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                          bool& downloading);
    virtual void userCanceled();

protected:
    bool cancelRequested;
    double parentProgressRange;
    double progress; // already multiplied by parentProgressRange
    TaskState state;
    // The ticket of this execution for the results of its asynchronous steps; reset() ends it.
    TaskExecution execution;
};

#endif
