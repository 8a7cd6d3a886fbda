#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "tasks/fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Creates a directory with its missing ancestors, adding each directory it creates to the undo list,
// outermost first, so that undoing removes them innermost first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString& dirPath, RollbackDataList* rollbackList,
                               QObject* parent, double parentProgressRange);

    bool doOp() override;
    bool tryCreateDir(const QString& path);
};

#endif
