#include "download/downloadfiletaskspecification.h"

#include <QFile>

#include "app/configuration.h"
#include "crypto/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "plan/filedownloadspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(FileDownloadSpecification const& file,
                                                             QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                                             Configuration* configuration, QObject* parent,
                                                             double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent)
    , section(file.section)
    , fileName(file.fileName)
    , localName(file.localFileName())
    , md5(file.md5)
    , size(file.size)
    , optional(file.optional)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , configuration(configuration)
    , download(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    triedMirrors.clear();
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    const QString localPath = configuration->tempDir + QLatin1Char('/') + localName;
    download = new DownloadTaskSpecification(networkManager, mirrors, section + QLatin1Char('/') + fileName, localPath,
                                             static_cast<long long>(size), this, 0.8);
    download->setOptional(optional);
    download->setExcludedMirrors(triedMirrors);
    addSubTask(download);

    auto* check = new CheckSignatureTaskSpecification(localPath, md5, false, this, 0.2);
    // The check starts once the download has finished, with the digest taken as it was written.
    DownloadTaskSpecification* fetch = download;
    connect(fetch, &TaskSpecification::finished, check,
            [fetch, check] { check->setWrittenMd5(fetch->getWrittenMd5()); }, Qt::DirectConnection);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone,
            Qt::DirectConnection);
    addSubTask(check);

    state = Running;
    executeSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check)
{
    if (pass) {
        emit verified(localName);
        return;
    }
    if (optional) {
        // Another mirror may hold the right file; when none is left to ask, whoever needs the file
        // finds it missing and does without.
        QFile::remove(check->getFileName());
        triedMirrors = download->getTriedMirrors();
        bool untried = false;
        for (const FTPSiteAccessData& entry : mirrors->getEntries())
            untried = untried || !triedMirrors.contains(entry.name);
        if (!untried || cancelRequested) {
            emit message(tr("md5 sum for %1 failed, doing without it").arg(fileName));
            return;
        }
        emit message(tr("md5 sum for %1 failed, trying another mirror").arg(fileName));
        reset();
        makeSubtasksAndStart();
        return;
    }
    emit message(tr("md5 sum for %1 failed, invalidating mirror and retrying").arg(fileName));
    // The download has ended but still names the mirror that served the file.
    mirrors->removeMirror(download->getMirror().name);

    // A retry would forget that the user asked to stop while the check ran.
    if (cancelRequested) {
        endEarly(UserCanceled);
        return;
    }
    reset();
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::subtasksDone()
{
    // An optional file that could not be fetched ends this task as done: the run goes on without it.
    if (optional && getStateFromSubTasks() == ErrorCanceled && download
        && download->getState() == ErrorCanceled && !download->stopsTheRun()) {
        finish();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileTaskSpecification::reset()
{
    download = nullptr;
    discardSubTasks();
}
