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
    DurableQueue::instance()->waitForIdle();
}

void FastFileOpTaskSpecification::execute()
{
    state = Running;
    const quint64 current = ++execution;
    auto result = std::make_shared<bool>(false);
    DurableQueue::instance()->post(
        this, [this, result] { *result = doOp(); },
        [this, current, result] { onOpDone(current, *result); });
}

void FastFileOpTaskSpecification::onOpDone(quint64 doneExecution, bool result)
{
    // What the operation changed is journalled whatever became of the task meanwhile.
    absorbOutcome();
    if (doneExecution != execution || state != Running)
        return;
    if (result)
        finish();
    else
        errorCancel();
}

void FastFileOpTaskSpecification::absorbOutcome()
{
    for (const QString& text : std::as_const(reports))
        emit message(text);
    reports.clear();
    if (rollbackList) {
        for (const RollbackData& entry : std::as_const(forgottenChanges))
            rollbackList->forget(entry);
        for (const RollbackData& entry : std::as_const(madeChanges))
            rollbackList->add(entry);
    }
    forgottenChanges.clear();
    madeChanges.clear();
}

void FastFileOpTaskSpecification::reset()
{
    settle({ this });
    // A result still on its way belongs to the execution that ends here.
    ++execution;
    TaskSpecification::reset();
}

void FastFileOpTaskSpecification::settle(const QList<TaskSpecification*>& tasks)
{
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
    if (!rollbackList || rollbackList->announce(entry))
        return true;
    report(tr("Could not write the replace journal %1").arg(rollbackList->getJournal()->path())
           + rollbackList->getJournal()->errorSuffix());
    return false;
}

void FastFileOpTaskSpecification::withdrawRollbackOp(const RollbackData& entry)
{
    if (rollbackList)
        rollbackList->withdraw(entry);
}
