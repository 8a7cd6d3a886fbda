#include "tasks/slowfileopspecification.h"

#include "fileops/replacejournal.h"
#include "fileops/rollbackdata.h"
#include "fileops/rollbackdatalist.h"

#include <QFileInfo>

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

void SlowFileOpSpecification::execute()
{
    // Announced before the work may create anything, so that a half-written destination left by
    // a crash is removed at the next start. Not when the destination exists already: the work
    // refuses to overwrite, and the file is not ours to remove.
    journalId = 0;
    if (rollbackList && !QFileInfo(destinationPath).exists() && !QFileInfo(destinationPath).isSymLink()) {
        RollbackData entry(RollbackData::CreateFile, destinationPath);
        if (!rollbackList->announce(entry)) {
            emit message(tr("Could not write the replace journal %1").arg(rollbackList->getJournal()->path()));
            state = Running;
            errorCancel();
            return;
        }
        journalId = entry.getJournalId();
    }
    ASyncTaskSpecification::execute();
}

void SlowFileOpSpecification::runDone(bool result)
{
    RollbackData entry(RollbackData::CreateFile, destinationPath);
    entry.setJournalId(journalId);
    // Journalled whatever state the task is in now: the file exists either way.
    if (result && rollbackList)
        rollbackList->add(entry);
    if (!result) {
        // The work removes what it started; nothing is left for the disk journal to undo.
        if (rollbackList)
            rollbackList->withdraw(entry);
        emit message(failureMessage);
    }
    ASyncTaskSpecification::runDone(result);
}
