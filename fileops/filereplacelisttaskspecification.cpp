#include "fileops/filereplacelisttaskspecification.h"

#include "app/configuration.h"
#include "fileops/dircreatetaskspecification.h"
#include "fileops/durable/durablequeue.h"
#include "fileops/filereplacetaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>


FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    QList<FileReplaceSpecification>* replaceList, QList<QString>* deleteList,
    Configuration* configuration, QObject* parent, double parentProgressRange)
    : ComposedTaskSpecification(2, parentProgressRange, parent),
      replaceList(replaceList),
      deleteList(deleteList),
      configuration(configuration)
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    DurableQueue::instance()->waitForIdle();
}

void FileReplaceListTaskSpecification::execute()
{
    execution.begin();
    emit message(tr("Starting file updates"));
    // Without the session record the next start would not know the session whose files these
    // are; nothing may change before it is on disk.
    if (configuration && !configuration->tempDir.isEmpty() && !configuration->sessionRecordDurable) {
        emit message(tr("Could not save the session record in %1; no file was changed")
                         .arg(QStringLiteral("update.ini")));
        state = Running;
        errorCancel();
        return;
    }
    state = Running;
    // Without a temporary directory (never in a run) there is no place for it.
    if (!configuration || configuration->tempDir.isEmpty()) {
        rollbackList.setJournal(nullptr);
        makeSubtasksAndStart();
        return;
    }
    // A journal that a stopped rollback left behind is the next start's to recover, not ours to
    // overwrite.
    if (!rollbackList.journalIntact()) {
        journalFailed();
        return;
    }
    rollbackList.setJournal(&journal);
    execution.post([this] { return journal.begin(ReplaceJournal::installationPath()); },
                   [this](bool begun) {
                       if (begun)
                           makeSubtasksAndStart();
                       else
                           journalFailed();
                   });
}

void FileReplaceListTaskSpecification::journalFailed()
{
    emit message(tr("Could not write the replace journal %1").arg(ReplaceJournal::installationPath())
                 + journal.errorSuffix());
    errorCancel();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    // Subtasks of an earlier execution that was not followed by reset().
    if (!allSubTasks.isEmpty())
        clearSubTasks();
    const int dirTasks = makeSubdirTasks();
    makeFileReplaceTasks(dirTasks > 0);
    state = Running;
    executeSubTasks();
}

int FileReplaceListTaskSpecification::makeSubdirTasks()
{
    if (!replaceList)
        return 0;
    const QDir root(Configuration::getAppRootPath());
    QSet<QString> seen;
    QStringList missing;
    for (const FileReplaceSpecification& entry : std::as_const(*replaceList)) {
        const QFileInfo destination(root, entry.pureDestFilePath());
        const QString dirPath = destination.path();
        if (seen.contains(dirPath))
            continue;
        seen.insert(dirPath);
        if (!destination.dir().exists())
            missing.append(dirPath);
    }
    // A parent sorts before its children, so it is created (and journalled) first.
    missing.sort(Qt::CaseSensitive);
    for (const QString& dirPath : std::as_const(missing))
        addSubTask(new DirCreateTaskSpecification(dirPath, &rollbackList, this,
                                                  0.1 / missing.size()));
    return int(missing.size());
}

void FileReplaceListTaskSpecification::makeFileReplaceTasks(bool withDirTasks)
{
    // Two replacements of one path would race on it (rename aside, create, journal), and the
    // second would delete the first one's "_old_" copy, the only copy of the installed file.
    // The first entry for a destination is installed; later ones are left out.
    if (!replaceList)
        return;
    const QDir root(Configuration::getAppRootPath());
    QHash<QString, QString> installedBy; // clean destination path -> key of its entry
    QList<const FileReplaceSpecification*> kept;
    for (const FileReplaceSpecification& entry : std::as_const(*replaceList)) {
        const QString destination =
            QDir::cleanPath(QFileInfo(root, entry.pureDestFilePath()).filePath());
        const auto it = installedBy.constFind(destination);
        if (it != installedBy.constEnd()) {
            emit message(tr("Skipping %1: %2 is already installed from %3")
                             .arg(entry.fileName, entry.pureDestFilePath(), it.value()));
            continue;
        }
        installedBy.insert(destination, entry.fileName);
        kept.append(&entry);
    }
    if (kept.isEmpty())
        return;

    const double weight = (withDirTasks ? 0.9 : 1.0) / kept.size();
    for (const FileReplaceSpecification* entry : std::as_const(kept))
        addSubTask(new FileReplaceTaskSpecification(*entry, deleteList, &rollbackList,
                                                    configuration, this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    // Replacements that completed have handed their journals to rollbackList; one that failed
    // has already undone itself. Undone newest first, the new directories go last.
    if (getStateFromSubTasks() != Finished) {
        emit message(tr("rolling back file updates"));
        // On the durable queue's thread: each undo is recorded, and flushed, in the journal.
        execution.post([this] { rollBack(); }, [this] { ComposedTaskSpecification::subtasksDone(); });
        return;
    } else if (journal.isActive()) {
        // Kept, marked complete, until the session ends: if the run is cut short before the
        // deletion step is through, the next start removes the set-aside copies it left.
        QStringList deletions;
        const QDir root(Configuration::getAppRootPath());
        if (deleteList) {
            for (const QString& entry : std::as_const(*deleteList))
                deletions.append(QFileInfo(root, entry).filePath());
        }
        const QString path = journal.path();
        execution.post(
            [this, deletions, path] {
                bool ok = true;
                for (const QString& deletion : deletions)
                    ok = ok && journal.recordDeletion(deletion);
                if (ok && journal.commit())
                    return true;
                // Unmarked, the journal would make the next start undo a step that the deletion
                // step has already made irreversible: the step is undone at once. The texts go
                // ahead of the rollback's own warnings, queued in order to the window's thread.
                for (const QString& text : {tr("Could not write the replace journal %1").arg(path) + journal.errorSuffix(),
                                            tr("rolling back file updates")})
                    QMetaObject::invokeMethod(this, "message", Qt::QueuedConnection, Q_ARG(QString, text));
                rollBack();
                return false;
            },
            [this](bool committed) {
                if (committed)
                    ComposedTaskSpecification::subtasksDone();
                else
                    errorCancel();
            },
            TaskExecution::InAnyState);
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::rollBack()
{
    rollbackList.rollback(this);
    if (rollbackList.journalIntact())
        journal.discard();
    else
        journal.close();
}

void FileReplaceListTaskSpecification::reset()
{
    // What is still in flight is journalled first, so that the rollback undoes it too.
    FastFileOpTaskSpecification::settle(allSubTasks);
    rollBack();
    discardSubTasks();
}
