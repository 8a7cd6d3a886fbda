/*
 * Turns one copy step into work for the thread pool: the specification holds both paths, the undo
 * list and the failure text, and createFunction builds a FileCopyFunc that carries the move flag
 * and, if one was set, the mode.
 */
#include "fileops/filecopytaskspecification.h"

#include "fileops/filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& sourcePath,
                                                     const QString& destinationPath,
                                                     QObject* parent, double parentProgressRange)
    : SlowFileOpSpecification(failureText(sourcePath, destinationPath),
                              rollbackList, sourcePath, destinationPath, parent,
                              parentProgressRange)
{
}

QString FileCopyTaskSpecification::failureText(const QString& sourcePath, const QString& destinationPath)
{
    return tr("Could not copy '%1' to '%2'").arg(sourcePath, destinationPath);
}

ASyncFunc* FileCopyTaskSpecification::createFunction()
{
    auto* function = new FileCopyFunc(sourcePath, destinationPath);
    function->setMoveSource(moveSource);
    // -1 means no mode was set, and the function then keeps its own default.
    if (mode >= 0)
        function->setMode(unsigned(mode));
    return function;
}
