#include "tasks/slowfileopspecification.h"

#include "fileops/rollbackdata.h"
#include "fileops/rollbackdatalist.h"

#include <utility>

SlowFileOpSpecification::SlowFileOpSpecification(QString failureMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& sourcePath,
                                                 const QString& destinationPath, QObject* parent,
                                                 double parentProgressRange)
    : ASyncTaskSpecification(parent, parentProgressRange),
      rollbackList(rollbackList),
      sourcePath(sourcePath),
      destinationPath(destinationPath),
      failureMessage(std::move(failureMessage))
{
}

void SlowFileOpSpecification::runDone(bool result)
{
    // Journalled whatever state the task is in now: the file exists either way.
    if (result && rollbackList)
        rollbackList->add(RollbackData(RollbackData::CreateFile, destinationPath));
    if (!result)
        emit message(failureMessage);
    ASyncTaskSpecification::runDone(result);
}
