#include "tasks/taskexecution.h"

#include "fileops/durable/durablequeue.h"

TaskExecution::TaskExecution(QObject* owner, std::function<bool()> isRunning)
    : owner(owner),
      isRunning(std::move(isRunning))
{
}

void TaskExecution::begin()
{
    ++current;
}

bool TaskExecution::isCurrent(quint64 ticket, Guard guard) const
{
    switch (guard) {
    case WhileRunning:
        return ticket == current && isRunning();
    case InAnyState:
        return ticket == current;
    case EveryResult:
        return true;
    }
    return false;
}

void TaskExecution::postJob(std::function<void()> work, std::function<void()> then, Guard guard)
{
    // The queue drops the continuation once the owner is deleted, so this object is alive
    // whenever it runs.
    const quint64 ticket = current;
    DurableQueue::instance()->post(owner, std::move(work), [this, ticket, guard, then = std::move(then)] {
        if (isCurrent(ticket, guard))
            then();
    });
}
