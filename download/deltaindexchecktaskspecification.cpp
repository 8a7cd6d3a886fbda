/*
 * Creates a DeltaIndexCheckFunc per execution and reads its shared Outcome back; getIndex and
 * getFailure read whichever Outcome the latest createFunction made.
 */
#include "download/deltaindexchecktaskspecification.h"

DeltaIndexCheckTaskSpecification::DeltaIndexCheckTaskSpecification(const QString& indexPath,
                                                                   const QString& productIniPath, QObject* parent,
                                                                   double parentProgressRange)
    : ASyncTaskSpecification(parent, parentProgressRange)
    , indexPath(indexPath)
    , productIniPath(productIniPath)
    , outcome(std::make_shared<DeltaIndexCheckFunc::Outcome>())
{
}

ASyncFunc* DeltaIndexCheckTaskSpecification::createFunction()
{
    // A fresh Outcome per execution, so an earlier work object keeps writing only its own.
    outcome = std::make_shared<DeltaIndexCheckFunc::Outcome>();
    auto* function = new DeltaIndexCheckFunc(indexPath, productIniPath, outcome);
    // The release is copied now; a later setRelease does not reach this work object.
    function->setRelease(releaseType, releaseVersion);
    return function;
}

const DeltaIndex& DeltaIndexCheckTaskSpecification::getIndex() const
{
    return outcome->index;
}

QString DeltaIndexCheckTaskSpecification::getFailure() const
{
    return outcome->failure;
}
