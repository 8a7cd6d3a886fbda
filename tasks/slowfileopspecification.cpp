#include "tasks/slowfileopspecification.h"

#include "fileops/durable/direntry.h"
#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdata.h"
#include "fileops/journal/rollbackdatalist.h"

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
    // refuses to overwrite, and the file is not ours to remove. The record is written on the
    // durable queue's thread, after the changes started before it.
    journalId = 0;
    state = Running;
    execution.begin();
    if (!rollbackList || DirEntry::exists(destinationPath)) {
        ASyncTaskSpecification::execute();
        return;
    }
    RollbackDataList* list = rollbackList;
    const QString destination = destinationPath;
    execution.post(
        [list, destination] {
            RollbackData entry(RollbackData::CreateFile, destination);
            if (!list->announce(entry))
                return quint32(0);
            return entry.getJournalId() ? entry.getJournalId() : quint32(-1);
        },
        [this](quint32 id) {
            if (id == 0) {
                emit message(tr("Could not write the replace journal %1").arg(rollbackList->getJournal()->path())
                             + rollbackList->getJournal()->errorSuffix());
                errorCancel();
                return;
            }
            journalId = id == quint32(-1) ? 0 : id;
            ASyncTaskSpecification::execute();
        });
}

void SlowFileOpSpecification::runDone(bool result)
{
    RollbackData entry(RollbackData::CreateFile, destinationPath);
    entry.setJournalId(journalId);
    // Journalled whatever state the task is in now: the file exists either way.
    if (result) {
        if (rollbackList)
            rollbackList->add(entry);
        ASyncTaskSpecification::runDone(result);
        return;
    }
    if (state != Running)
        return;
    // The work removes what it started; nothing is left for the disk journal to undo. The task
    // ends once that is on record.
    RollbackDataList* list = rollbackList;
    execution.post(
        [list, entry] {
            if (list)
                list->withdraw(entry);
        },
        [this] {
            emit message(failureReason.isEmpty() ? failureMessage : failureMessage + QLatin1String(": ") + failureReason);
            ASyncTaskSpecification::runDone(false);
        },
        TaskExecution::InAnyState);
}
