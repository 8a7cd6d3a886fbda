/*
 * Verifies a downloaded delta index on a pool thread and loads it: check() verifies its signatures
 * through CheckSigFunc for the type and version set by setRelease, hashes the product ini, then
 * loads the index against that hash. run() puts the reason, or null, into the shared Outcome.
 */
#include "download/deltaindexcheckfunc.h"

#include <utility>

#include "crypto/checksigfunc.h"
#include "plan/filemd5.h"

DeltaIndexCheckFunc::DeltaIndexCheckFunc(const QString& indexPath, const QString& productIniPath,
                                         std::shared_ptr<Outcome> outcome)
    : indexPath(indexPath)
    , productIniPath(productIniPath)
    , outcome(std::move(outcome))
{
}

// Must precede run(); the values go to CheckSigFunc.
void DeltaIndexCheckFunc::setRelease(const QString& type, int version)
{
    releaseType = type;
    releaseVersion = version;
}

bool DeltaIndexCheckFunc::run()
{
    outcome->failure = check();
    if (outcome->failure.isNull())
        return true;
    // A partly loaded index is cleared, so a failure never leaves one behind.
    outcome->index = DeltaIndex();
    return false;
}

QString DeltaIndexCheckFunc::check()
{
    // Its own reasons (a file it cannot read) would be lines of the log: the caller says it once.
    CheckSigFunc signature(indexPath, QString());
    signature.setRelease(releaseType, releaseVersion);
    if (!signature.checkRSA()) {
        const QString second = signature.getSecondSignatureFailure();
        // The second signature's own reason is preferred when it has one.
        return second.isNull() ? tr("its signature does not verify") : second;
    }
    const QString productMd5 = FileMd5::hexDigest(productIniPath);
    if (productMd5.isNull())
        return tr("could not read the product ini %1").arg(productIniPath);
    QString error;
    if (!outcome->index.load(indexPath, productMd5, &error))
        return error.isEmpty() ? tr("it could not be read") : error;
    return QString();
}
