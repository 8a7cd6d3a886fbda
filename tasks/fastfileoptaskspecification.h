#ifndef FASTFILEOPTASKSPECIFICATION_H
#define FASTFILEOPTASKSPECIFICATION_H

#include "tasks/taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

// A file operation that completes at once: it runs inline in execute(), on the GUI thread, and
// journals what it changed.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString& targetPath, RollbackDataList* rollbackList,
                                QObject* parent, double parentProgressRange);

    const QString& getTargetPath() const { return targetPath; }

public slots:
    void execute() override;
    virtual bool doOp() = 0;

protected:
    void addRollbackOp(RollbackData entry);
    // Before the change: records it in the on-disk journal, if one is kept. False (with the
    // reason logged) when that fails; the change must then not be made.
    bool announceRollbackOp(RollbackData& entry);
    // The announced change failed and did not happen.
    void withdrawRollbackOp(const RollbackData& entry);

    RollbackDataList* rollbackList; // not owned; may be null, then nothing is journalled
    QString targetPath;
};

#endif
