/*
 * Runs a file operation's doOp() on the durable queue and, back on the GUI thread, turns what it
 * collected into messages and rollback-list changes. execute() stamps the execution and posts the
 * work. The completion absorbs the outcome every time, but ends the task only when that execution
 * is still current. reset() and settle() wait for the queue to go idle before absorbing, so the
 * collected results are not read while doOp() may still be writing them.
 */
#include "tasks/fastfileoptaskspecification.h"

#include "fileops/durable/durablequeue.h"
#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& targetPath,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent,
                                                         double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange),
      rollbackList(rollbackList),
      targetPath(targetPath)
{
}

FastFileOpTaskSpecification::~FastFileOpTaskSpecification()
{
    // Waiting here keeps a queued doOp() from writing into the members of a destroyed task.
    DurableQueue::instance()->waitForIdle();
}

void FastFileOpTaskSpecification::execute()
{
    state = Running;
    execution.begin();
    // What the operation changed is journalled whatever became of the task meanwhile; only
    // the running execution it belongs to ends by its result.
    const quint64 ticket = execution.ticket();
    execution.post([this] { return doOp(); },
                   [this, ticket](bool result) {
                       absorbOutcome();
                       if (!execution.isCurrent(ticket))
                           return;
                       if (result)
                           finish();
                       else
                           errorCancel();
                   },
                   TaskExecution::EveryResult);
}

void FastFileOpTaskSpecification::absorbOutcome()
{
    for (const QString& text : std::as_const(reports))
        emit message(text);
    reports.clear();
    // Entries of earlier tasks that this operation made obsolete are dropped before its own new
    // entries are added.
    if (rollbackList) {
        for (const RollbackData& entry : std::as_const(forgottenChanges))
            rollbackList->forget(entry);
        for (const RollbackData& entry : std::as_const(madeChanges))
            rollbackList->add(entry);
    }
    // Cleared even without a rollback list, so the next execution starts with empty results.
    forgottenChanges.clear();
    madeChanges.clear();
}

void FastFileOpTaskSpecification::reset()
{
    settle({ this });
    TaskSpecification::reset();
}

void FastFileOpTaskSpecification::settle(const QList<TaskSpecification*>& tasks)
{
    // One wait for the whole queue to be idle covers the operation of every given task before any
    // of them is absorbed.
    DurableQueue::instance()->waitForIdle();
    for (TaskSpecification* task : tasks) {
        if (auto* op = qobject_cast<FastFileOpTaskSpecification*>(task))
            op->absorbOutcome();
    }
}

void FastFileOpTaskSpecification::report(const QString& text)
{
    reports.append(text);
}

QString FastFileOpTaskSpecification::reasonOf(int error)
{
    return error == 0 ? QString() : QLatin1String(": ") + qt_error_string(error);
}

void FastFileOpTaskSpecification::addRollbackOp(RollbackData entry)
{
    madeChanges.append(entry);
}

void FastFileOpTaskSpecification::forgetRollbackOp(const RollbackData& entry)
{
    forgottenChanges.append(entry);
}

bool FastFileOpTaskSpecification::announceRollbackOp(RollbackData& entry)
{
    // With no rollback list nothing needs announcing, so the change may go ahead.
    if (!rollbackList || rollbackList->announce(entry))
        return true;
    // Kept as a report because this runs on the queue's thread; the message is emitted later, in
    // absorbOutcome().
    report(tr("Could not write the replace journal %1").arg(rollbackList->getJournal()->path())
           + rollbackList->getJournal()->errorSuffix());
    return false;
}

void FastFileOpTaskSpecification::withdrawRollbackOp(const RollbackData& entry)
{
    if (rollbackList)
        rollbackList->withdraw(entry);
}
