/*
 * Fetches the delta index and its signature files through probe downloads, then runs a check
 * subtask on the local index and the product ini, and copies the check's index into the caller's
 * DeltaIndex. makeSubtasksAndStart empties the index, deletes stale local copies, queues the
 * downloads and the check, and starts them. subtasksDone then ends in one of four ways: finish
 * with the index, user cancel, error cancel when a download stops the run, or noIndex with the
 * reason of the first failed step. noIndex also finishes the task, so a missing index never fails
 * the run.
 */
#include "download/deltaindextaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/configuration.h"
#include "crypto/releasesignature.h"
#include "download/deltaindexchecktaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "plan/deltaindex.h"

DeltaIndexTaskSpecification::DeltaIndexTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                                         Configuration* configuration, DeltaIndex* index,
                                                         QObject* parent, double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , configuration(configuration)
    , index(index)
{
}

QString DeltaIndexTaskSpecification::indexFileName(const QString& clientType)
{
    return clientType + QStringLiteral(".delta.ini");
}

QString DeltaIndexTaskSpecification::localIndexPath(const Configuration& configuration)
{
    // For example, tempDir "/tmp/up" and clientType "game" give "/tmp/up/" plus the delta
    // directory name plus "/game.delta.ini".
    return configuration.tempDir + QLatin1Char('/') + Configuration::getDeltaDirName() + QLatin1Char('/')
           + indexFileName(configuration.clientType);
}

void DeltaIndexTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DeltaIndexTaskSpecification::makeSubtasksAndStart()
{
    *index = DeltaIndex();
    state = Running;
    const QString remoteIndex = indexFileName(configuration->clientType);
    const QString localIndex = localIndexPath(*configuration);
    const QString localSignature = localIndex + QStringLiteral(".sig");
    const QString localSecondSignature = localIndex + ReleaseSignature::suffix();
    const QString deltaDir = QFileInfo(localIndex).absolutePath();
    // Whatever an earlier session left there goes first, so that only what this run fetches and
    // verifies can ever be loaded.
    for (const QString& stale : { localIndex, localSignature, localSecondSignature })
        QFile::remove(stale);
    // The results of QFile::remove are not checked, so this catches a file that survived removal;
    // mkpath also succeeds when the directory already exists.
    if (QFileInfo::exists(localIndex) || QFileInfo::exists(localSignature) || QFileInfo::exists(localSecondSignature)
        || !QDir().mkpath(deltaDir)) {
        noIndex(tr("could not prepare the directory %1").arg(deltaDir));
        return;
    }

    // An expected size of -1 means the size is unknown. The weights 0.4, 0.4, 0.0 and 0.2 add up
    // to 1 with or without the second signature, which takes no share of progress.
    indexDownload = new DownloadTaskSpecification(networkManager, mirrors, remoteIndex, localIndex, -1, this, 0.4);
    indexDownload->setProbe(true);
    addSubTask(indexDownload);
    signatureDownload = new DownloadTaskSpecification(networkManager, mirrors, remoteIndex + QStringLiteral(".sig"),
                                                      localSignature, -1, this, 0.4);
    signatureDownload->setProbe(true);
    addSubTask(signatureDownload);
    secondSignatureDownload = nullptr;
    if (ReleaseSignature::required()) {
        secondSignatureDownload = new DownloadTaskSpecification(
            networkManager, mirrors, remoteIndex + ReleaseSignature::suffix(), localSecondSignature, -1, this, 0.0);
        secondSignatureDownload->setProbe(true);
        addSubTask(secondSignatureDownload);
    }
    const QString productIni =
        configuration->tempDir + QLatin1Char('/') + configuration->clientType + QStringLiteral(".ini");
    check = new DeltaIndexCheckTaskSpecification(localIndex, productIni, this, 0.2);
    check->setRelease(configuration->clientType, configuration->clientVersion);
    addSubTask(check);
    executeSubTasks();
}

void DeltaIndexTaskSpecification::subtasksDone()
{
    const TaskState how = getStateFromSubTasks();
    if (how == UserCanceled) {
        userCancel();
        return;
    }
    // Only a Finished state means every download succeeded and the check accepted the index.
    if (how == Finished) {
        *index = check->getIndex();
        emit message(tr("Delta index: %n patch(es) offered", nullptr, index->size()));
        finish();
        return;
    }
    // A full temporary directory or a dead proxy fails every download after this one too: the run
    // stops here, with the error the download has reported.
    if (indexDownload->stopsTheRun() || signatureDownload->stopsTheRun()
        || (secondSignatureDownload && secondSignatureDownload->stopsTheRun())) {
        // This is the only path where a failure here cancels the parent with an error; every other
        // failure goes to noIndex.
        errorCancel();
        return;
    }
    // The first step that failed says why; the later ones never ran.
    QString reason;
    // Checked in the order the subtasks ran, so the earliest failure gives the reason. The check's
    // failure is used only when no download failed.
    if (indexDownload->getState() == ErrorCanceled)
        reason = indexDownload->getFailure();
    else if (signatureDownload->getState() == ErrorCanceled)
        reason = signatureDownload->getFailure();
    else if (secondSignatureDownload && secondSignatureDownload->getState() == ErrorCanceled)
        reason = tr("its Ed25519 signature file is missing (%1)").arg(secondSignatureDownload->getFailure());
    else
        reason = check->getFailure();
    noIndex(reason);
}

void DeltaIndexTaskSpecification::noIndex(const QString& reason)
{
    *index = DeltaIndex();
    // Exactly one log line reports the fallback to whole files.
    emit message(tr("No delta index: %1; fetching whole files").arg(reason));
    // finish, not errorCancel: having no index is a normal outcome.
    finish();
}

void DeltaIndexTaskSpecification::reset()
{
    // Cleared so that no pointer outlives the subtasks that discardSubTasks drops;
    // makeSubtasksAndStart sets them again on the next run.
    indexDownload = nullptr;
    signatureDownload = nullptr;
    secondSignatureDownload = nullptr;
    check = nullptr;
    discardSubTasks();
}
