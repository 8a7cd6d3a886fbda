#include "fileops/filedeletelisttaskspecification.h"

#include "app/configuration.h"
#include "fileops/filedeletetaskspecification.h"

#include "fileops/durablequeue.h"
#include "fileops/filesync.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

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
    // On the durable queue's thread: a flush may wait long behind other write-back.
    DurableQueue::instance()->post(
        this,
        [directories] {
            for (const QString& directory : directories)
                FileSync::syncPath(directory);
        },
        [this] {
            if (state == Running)
                ComposedTaskSpecification::subtasksDone();
        });
}

void FileDeleteListTaskSpecification::reset()
{
    discardSubTasks();
}
