#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "tasks/asynctaskspecification.h"

#include <QString>

class RollbackDataList;

// A file operation that may take long (copying, unpacking): its work runs on the thread pool, and
// the created destination goes into the undo list when the work reports success.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(QString failureMessage, RollbackDataList* rollbackList,
                            const QString& sourcePath, const QString& destinationPath,
                            QObject* parent, double parentProgressRange);

    const QString& getSourcePath() const { return sourcePath; }
    const QString& getDestinationPath() const { return destinationPath; }
    // What a failure reports, when the file is written under another name than the one to name.
    void setFailureMessage(const QString& text) { failureMessage = text; }

public slots:
    void execute() override;
    void runDone(bool result) override;

protected:
    RollbackDataList* rollbackList; // not owned; may be null, then nothing is recorded for undo
    QString sourcePath;
    QString destinationPath;
    QString failureMessage;
    quint32 journalId = 0; // the destination's record in the on-disk journal; 0 when none
};

#endif
