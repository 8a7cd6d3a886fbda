#include "fileops/filedeletelisttaskspecification.h"

#include "app/configuration.h"
#include "fileops/filedeletetaskspecification.h"

#include <QDir>
#include <QFileInfo>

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

void FileDeleteListTaskSpecification::reset()
{
    discardSubTasks();
}
