#include "fileops/filedeletelisttaskspecification.h"

#include "app/configuration.h"
#include "fileops/filedeletetaskspecification.h"

#include "fileops/durable/filesync.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <cerrno>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<QString>* deleteList,
                                                                 QObject* parent,
                                                                 double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent),
      deleteList(deleteList)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting file deletes"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    execution.begin();
    // Subtasks of an earlier execution that was not followed by reset().
    if (!allSubTasks.isEmpty())
        clearSubTasks();
    const QDir root(Configuration::getAppRootPath());
    if (deleteList && !deleteList->isEmpty()) {
        const double weight = 1.0 / deleteList->size();
        for (const QString& entry : std::as_const(*deleteList))
            addSubTask(new FileDeleteTaskSpecification(false, QFileInfo(root, entry).filePath(),
                                                       this, weight));
    }
    state = Running;
    executeSubTasks();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    // A removal is durable only with its directory: without this, a power cut after the run could
    // bring back set-aside copies and deleted files once nothing is left that would remove them.
    QSet<QString> directories;
    const QDir root(Configuration::getAppRootPath());
    if (deleteList) {
        for (const QString& entry : std::as_const(*deleteList))
            directories.insert(QFileInfo(root, entry).path());
    }
    // On the durable queue's thread: a flush may wait long behind other write-back. A directory
    // that is not there holds nothing to flush. One that cannot be flushed fails the step: the
    // run must not report success, nor discard the committed replace journal, whose next start
    // removes the set-aside copies again, while the removals may still be undone by a power cut.
    execution.post(
        [directories] {
            QStringList failures;
            for (const QString& directory : directories) {
                if (FileSync::syncPath(directory) || errno == ENOENT || errno == ENOTDIR)
                    continue;
                failures.append(tr("Could not flush '%1': %2").arg(directory, qt_error_string(errno)));
            }
            return failures;
        },
        [this](const QStringList& failures) {
            if (failures.isEmpty()) {
                ComposedTaskSpecification::subtasksDone();
                return;
            }
            for (const QString& text : failures)
                emit message(text);
            errorCancel();
        });
}

void FileDeleteListTaskSpecification::reset()
{
    discardSubTasks();
}
