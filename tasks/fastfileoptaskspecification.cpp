#include "tasks/fastfileoptaskspecification.h"

#include "fileops/rollbackdata.h"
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
