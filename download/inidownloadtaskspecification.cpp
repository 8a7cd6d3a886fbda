/*
 * Each attempt gets a fresh set of subtasks. makeSubtasksAndStart queues the downloads that are
 * needed and then the signature check, and starts them. A failed check reaches verificationFailed
 * while the check is still running. A second signature that no mirror served reaches it through
 * subtasksDone. verificationFailed then builds the subtasks again or ends the task, and only the
 * failure count is carried from one attempt to the next.
 */
#include "download/inidownloadtaskspecification.h"

#include <QFile>

#include "app/configuration.h"
#include "crypto/checksignaturetaskspecification.h"
#include "crypto/releasesignature.h"
#include "download/downloadtaskspecification.h"

namespace {
// Share of this task's progress for each of the ini and signature downloads; the check takes
// whatever they leave.
const double downloadWeight = 0.3333;
}

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                                           Configuration* configuration, QObject* parent,
                                                           double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , configuration(configuration)
    , failedVerifications(0)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString iniName = configuration->clientType + QStringLiteral(".ini");
    const QString signatureName = iniName + QStringLiteral(".sig");
    const QString localIni = configuration->tempDir + QLatin1Char('/') + iniName;
    const QString localSignature = configuration->tempDir + QLatin1Char('/') + signatureName;

    // After a failed verification neither file on disk can be trusted.
    double checkWeight = 1.0;
    if (failedVerifications > 0 || !QFile::exists(localIni)) {
        addSubTask(new DownloadTaskSpecification(networkManager, mirrors, iniName, localIni, -1, this, downloadWeight));
        checkWeight = 0.6667;
    }
    if (failedVerifications > 0 || !QFile::exists(localSignature)) {
        addSubTask(new DownloadTaskSpecification(networkManager, mirrors, signatureName, localSignature, -1, this,
                                                 downloadWeight));
        // With both files fetched the check weighs 0.6667 - 0.3333 = 0.3334, so the three shares
        // still add up to 1.0; with only the signature fetched it weighs 1.0 - 0.3333 = 0.6667.
        checkWeight -= downloadWeight;
    }
    secondSignatureDownload = nullptr;
    const QString localSecondSignature = localIni + ReleaseSignature::suffix();
    if (ReleaseSignature::required() && (failedVerifications > 0 || !QFile::exists(localSecondSignature))) {
        // Optional: a mirror without it is asked once and not charged; its absence is a failed
        // verification (subtasksDone), not a broken mirror.
        QFile::remove(localSecondSignature);
        // Weight 0.0, so it changes none of the shares above. Any copy kept from before a failed
        // verification has just been removed, not left for the check.
        secondSignatureDownload = new DownloadTaskSpecification(networkManager, mirrors,
                                                                iniName + ReleaseSignature::suffix(),
                                                                localSecondSignature, -1, this, 0.0);
        secondSignatureDownload->setOptional(true);
        addSubTask(secondSignatureDownload);
    }

    auto* check = new CheckSignatureTaskSpecification(localIni, QString(), false, this, checkWeight);
    check->setRelease(configuration->clientType, configuration->clientVersion);
    // With a direct connection the verdict is handled while the check is still emitting it, before
    // the check has ended.
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone,
            Qt::DirectConnection);
    addSubTask(check);

    state = Running;
    executeSubTasks();
}

void IniDownloadTaskSpecification::subtasksDone()
{
    // Only a second signature that no mirror had counts as a failed verification. A fault of this
    // machine or its proxy, or a cancel by the user, goes to the base handling instead.
    if (secondSignatureDownload && secondSignatureDownload->getState() == ErrorCanceled
        && !secondSignatureDownload->stopsTheRun() && !cancelRequested) {
        emit message(ReleaseSignature::missing(configuration->tempDir + QLatin1Char('/') + configuration->clientType
                                               + QStringLiteral(".ini")));
        verificationFailed(true);
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (!pass)
        verificationFailed(false);
}

void IniDownloadTaskSpecification::verificationFailed(bool endReported)
{
    ++failedVerifications;
    TaskState stop = Running;
    // With maxFailedVerifications at 1000, failures 1 to 1000 each start a new attempt and the
    // 1001st ends the task.
    if (failedVerifications > maxFailedVerifications) {
        emit message(tr("Could not verify the product ini file. Aborting"));
        stop = ErrorCanceled;
    } else if (cancelRequested) {
        // A retry would forget that the user asked to stop while the check ran.
        stop = UserCanceled;
    }
    if (stop != Running) {
        // From subtasksDone this execution's end is already being reported; from the check's
        // signal the check still finishes afterwards and must not end this task a second time.
        if (!endReported)
            endEarly(stop);
        else if (stop == UserCanceled)
            userCancel();
        else
            errorCancel();
        return;
    }

    emit message(tr("Could not verify the product ini file. Retrying"));
    // reset() sets the count back to zero, so it is saved across the call; otherwise the limit
    // above could never be reached.
    const int failed = failedVerifications;
    reset();
    failedVerifications = failed;
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    // Cleared before the subtasks are discarded, so it does not name a download of the discarded
    // set.
    failedVerifications = 0;
    secondSignatureDownload = nullptr;
    discardSubTasks();
}
