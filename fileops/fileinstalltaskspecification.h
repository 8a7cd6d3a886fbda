#ifndef FILEINSTALLTASKSPECIFICATION_H
#define FILEINSTALLTASKSPECIFICATION_H

#include "tasks/fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Gives a new file, complete and flushed under its staging name beside the destination, its own
// name. With a set-aside name the installed file is still in place: the two trade places in one
// step where the file system can (so that the name always holds one whole file, old or new), and
// the old file then moves to the set-aside name; elsewhere the old file is moved aside first.
class FileInstallTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileInstallTaskSpecification(const QString& stagingPath, const QString& destinationPath,
                                 const QString& setAsidePath, RollbackDataList* rollbackList,
                                 QObject* parent, double parentProgressRange);

    bool doOp() override;

    const QString& getStagingPath() const { return stagingPath; }
    const QString& getSetAsidePath() const { return setAsidePath; }

private:
    // The installed file trades places with the new one; false when the file system cannot.
    bool trySwap(bool& failed);
    bool moveAside(const QString& from);
    bool takeName();

    QString stagingPath;
    QString setAsidePath; // empty: nothing is installed under the destination's name
};

#endif
