#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "tasks/fastfileoptaskspecification.h"

#include <QString>

// Deletes one file. Never journalled: during a replacement only leftovers of an earlier run are
// deleted, and the delete list runs after the replacements are final.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString& filePath, QObject* parent,
                                double parentProgressRange);

    bool doOp() override;

private:
    bool mustSucceed; // false: a missing or undeletable file is no error
};

#endif
