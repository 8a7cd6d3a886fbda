#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "tasks/fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Creates a directory with its missing ancestors, journalling each directory it creates, outermost
// first, so that the journal removes them innermost first.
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
