#include "tasks/fastfileoptaskspecification.h"

#include "fileops/rollbackdata.h"
#include "fileops/replacejournal.h"
#include "fileops/rollbackdatalist.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& targetPath,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent,
                                                         double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange),
      rollbackList(rollbackList),
      targetPath(targetPath)
{
}

void FastFileOpTaskSpecification::execute()
{
    state = Running;
    if (doOp())
        finish();
    else
        errorCancel();
}

void FastFileOpTaskSpecification::addRollbackOp(RollbackData entry)
{
    if (rollbackList)
        rollbackList->add(entry);
}

bool FastFileOpTaskSpecification::announceRollbackOp(RollbackData& entry)
{
    if (!rollbackList || rollbackList->announce(entry))
        return true;
    emit message(tr("Could not write the replace journal %1").arg(rollbackList->getJournal()->path()));
    return false;
}

void FastFileOpTaskSpecification::withdrawRollbackOp(const RollbackData& entry)
{
    if (rollbackList)
        rollbackList->withdraw(entry);
}
