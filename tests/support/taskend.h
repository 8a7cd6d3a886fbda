#ifndef TASKEND_H
#define TASKEND_H

#include <QStringList>

#include "tasks/taskspecification.h"

// How a task's run ended: the task is executed and waited for (at most timeoutMs) until it says it
// was cancelled or finished; then what it said and the state it is in.
class TaskEnd
{
public:
    static TaskEnd of(TaskSpecification& task, int timeoutMs = 5000);

    int cancellations = 0;
    int finishes = 0;
    TaskSpecification::TaskState state = TaskSpecification::Idle;
    QStringList messages;
};

#endif
