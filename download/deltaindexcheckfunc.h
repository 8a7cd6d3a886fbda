#ifndef DELTAINDEXCHECKFUNC_H
#define DELTAINDEXCHECKFUNC_H

#include <QString>

#include <memory>

#include "plan/deltaindex.h"
#include "tasks/asyncfunc.h"

// Checks a downloaded delta index on a pool thread: its signature (in the companion file
// indexPath + ".sig", made like the product ini's with the same key; in a build with an Ed25519
// key also indexPath + ".minisig", naming the release's type and version), then its format and that it
// was made for exactly the verified product ini. The result goes into the outcome its task
// holds: the index, or the reason it is not used.
class DeltaIndexCheckFunc : public ASyncFunc
{
    Q_OBJECT
public:
    struct Outcome
    {
        DeltaIndex index;
        QString failure; // null when the index was loaded
    };

    DeltaIndexCheckFunc(const QString& indexPath, const QString& productIniPath, std::shared_ptr<Outcome> outcome);

    bool run() override;
    // Before run(): the product type and version the second signature must name.
    void setRelease(const QString& type, int version);

private:
    QString check();

    QString indexPath;
    QString productIniPath;
    std::shared_ptr<Outcome> outcome;
    QString releaseType;
    int releaseVersion = 0;
};

#endif
