#ifndef DELTAINDEXCHECKTASKSPECIFICATION_H
#define DELTAINDEXCHECKTASKSPECIFICATION_H

#include <QString>

#include <memory>

#include "download/deltaindexcheckfunc.h"
#include "tasks/asynctaskspecification.h"

// Checks and loads a downloaded delta index on the thread pool (DeltaIndexCheckFunc). Ends
// finished with the index, or cancelled with an error and the reason in getFailure().
class DeltaIndexCheckTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    DeltaIndexCheckTaskSpecification(const QString& indexPath, const QString& productIniPath, QObject* parent,
                                     double parentProgressRange);

    // Valid once the task has ended; empty unless it finished.
    const DeltaIndex& getIndex() const;
    QString getFailure() const;
    // Before the check starts: the product type and version its second signature must name.
    void setRelease(const QString& type, int version)
    {
        releaseType = type;
        releaseVersion = version;
    }

public slots:
    ASyncFunc* createFunction() override;

private:
    QString indexPath;
    QString productIniPath;
    QString releaseType;
    int releaseVersion = 0;
    // Written by the work on the pool, read here after its result has arrived; each execution
    // has its own, so a late work object never writes into a newer one's.
    std::shared_ptr<DeltaIndexCheckFunc::Outcome> outcome;
};

#endif
