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
    outcome = std::make_shared<DeltaIndexCheckFunc::Outcome>();
    return new DeltaIndexCheckFunc(indexPath, productIniPath, outcome);
}

const DeltaIndex& DeltaIndexCheckTaskSpecification::getIndex() const
{
    return outcome->index;
}

QString DeltaIndexCheckTaskSpecification::getFailure() const
{
    return outcome->failure;
}
