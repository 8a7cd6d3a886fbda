#include "crypto/checksignaturetaskspecification.h"

#include <utility>

#include "crypto/checksigfunc.h"

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(QString fileName, QString md5,
                                                                 bool cancelOnFailure, QObject* parent,
                                                                 double parentProgressRange)
    : ASyncTaskSpecification(parent, parentProgressRange),
      fileName(std::move(fileName)),
      md5(std::move(md5)),
      cancelOnFailure(cancelOnFailure)
{
}

ASyncFunc* CheckSignatureTaskSpecification::createFunction()
{
    auto* function = new CheckSigFunc(fileName, md5, writtenMd5);
    function->setRelease(releaseType, releaseVersion);
    return function;
}

void CheckSignatureTaskSpecification::runDone(bool pass)
{
    // A verdict that arrives after a cancel or a reset belongs to no running check.
    if (state != Running)
        return;
    if (!pass)
        emit message(tr("Signature check failed for %1").arg(shownFileName.isEmpty() ? fileName : shownFileName));
    const quint64 ticket = execution.ticket();
    emit checkDone(pass, this);
    // The receiver may have reset this task, and even started it again; that execution is not
    // the one this verdict ends.
    if (!execution.isCurrent(ticket))
        return;
    if (pass || !cancelOnFailure)
        finish();
    else
        errorCancel();
}
