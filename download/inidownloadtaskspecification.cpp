#include "download/inidownloadtaskspecification.h"

#include <QFile>

#include "app/configuration.h"
#include "crypto/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"

namespace {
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
        checkWeight -= downloadWeight;
    }

    auto* check = new CheckSignatureTaskSpecification(localIni, QString(), false, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone,
            Qt::DirectConnection);
    addSubTask(check);

    state = Running;
    executeSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (pass)
        return;
    ++failedVerifications;

    // The check still finishes after this slot; it must not end this task a second time.
    if (failedVerifications > maxFailedVerifications) {
        emit message(tr("Could not verify the product ini file. Aborting"));
        endEarly(ErrorCanceled);
        return;
    }
    // A retry would forget that the user asked to stop while the check ran.
    if (cancelRequested) {
        endEarly(UserCanceled);
        return;
    }

    emit message(tr("Could not verify the product ini file. Retrying"));
    const int failed = failedVerifications;
    reset();
    failedVerifications = failed;
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    failedVerifications = 0;
    discardSubTasks();
}
