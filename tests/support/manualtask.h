#ifndef MANUALTASK_H
#define MANUALTASK_H

#include "tasks/taskspecification.h"

#include <QString>
#include <QStringList>

// A leaf task for tests: it ends when the test says so, or on its own inside execute(), and it
// records how it was driven.
class ManualTask : public TaskSpecification
{
    Q_OBJECT
public:
    enum Behaviour { StayRunning, FinishAtOnce, FailAtOnce };

    ManualTask(const QString& name, double parentProgressRange, QObject* parent,
               Behaviour behaviour = StayRunning);

    // Shared by several tasks, so that a test can check the order across them.
    void setLog(QStringList* log) { this->log = log; }
    // End with userCancel() as soon as the user's request arrives.
    void setEndOnUserCancel(bool enabled) { endOnUserCancel = enabled; }
    void setTickCounters(quint64 done, quint64 total, quint64 speed, bool downloading);
    void setBehaviour(Behaviour next) { behaviour = next; }
    void forceState(TaskState newState) { state = newState; }

    void execute() override;
    void reset() override;
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                  bool& downloading) override;
    void userCanceled() override;

    const QString name;
    int executeCount = 0;
    int resetCount = 0;
    int cancelRequestCount = 0;
    quintptr stackMarker = 0; // address of a local variable of the latest execute()

private:
    Behaviour behaviour;
    QStringList* log = nullptr; // not owned
    bool endOnUserCancel = false;
    quint64 tickDone = 0;
    quint64 tickTotal = 0;
    quint64 tickSpeed = 0;
    bool tickDownloading = false;
};

#endif
