#include "download/downloadfilelisttaskspecification.h"

#include <QDir>
#include <QSet>

#include <cerrno>

#include "app/configuration.h"
#include "download/downloadfiletaskspecification.h"
#include "plan/filedownloadspecification.h"

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<FileDownloadSpecification>* downloadList,
                                                                     QNetworkAccessManager* networkManager,
                                                                     Mirrors* mirrors, Configuration* configuration,
                                                                     QObject* parent, double parentProgressRange)
    // At least one stream, or no file would ever start.
    : ComposedTaskSpecification(qMax(1, configuration->downloadStreams), parentProgressRange, parent)
    , downloadList(downloadList)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , configuration(configuration)
    , totalBytes(0)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (downloadList->isEmpty()) {
        if (!quietWhenEmpty)
            emit message(tr("No downloads needed"));
        finish();
        return;
    }
    if (!makeSubDirs())
        return;
    emit message(tr("Downloading files"));

    // Every file weighs the same, whatever its size.
    const double weight = 1.0 / double(downloadList->size());
    for (const FileDownloadSpecification& entry : std::as_const(*downloadList)) {
        auto* file = new DownloadFileTaskSpecification(entry, networkManager, mirrors, configuration, this, weight);
        connect(file, &DownloadFileTaskSpecification::verified, this, &DownloadFileListTaskSpecification::fileVerified);
        // Before the error goes up (connected ahead of addSubTask): the window shows it in a modal
        // box, whose event loop would otherwise let the other downloads run on and fail alike.
        connect(file, &TaskSpecification::error, this, [this, file] { stopOthers(file); });
        addSubTask(file);
        connect(file, &TaskSpecification::canceled, this, &DownloadFileListTaskSpecification::onFileCanceled);
        totalBytes += entry.size;
    }
    state = Running;
    executeSubTasks();
}

void DownloadFileListTaskSpecification::onFileCanceled(TaskSpecification* file)
{
    // A file that cannot be had (no mirror left, the temporary directory full, the proxy gone)
    // fails the list: the downloads still running would only repeat the failure, each with an
    // error of its own, and fetch bytes nobody will use. They stop now.
    if (file->getState() == ErrorCanceled)
        stopOthers(file);
}

void DownloadFileListTaskSpecification::stopOthers(TaskSpecification* failed)
{
    const QList<TaskSpecification*> subTasks = getAllSubTasks();
    for (TaskSpecification* subTask : subTasks) {
        if (state != Running)
            break;
        if (subTask != failed && subTask->getState() == Running)
            subTask->userCanceled();
    }
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    const QDir tempDir(configuration->tempDir);
    QSet<QString> made { QStringLiteral(".") };
    for (const FileDownloadSpecification& entry : std::as_const(*downloadList)) {
        const QString localName = entry.localFileName();
        const qsizetype slash = localName.lastIndexOf(QLatin1Char('/'));
        const QString subDir = slash < 0 ? QStringLiteral(".") : localName.left(slash);
        if (made.contains(subDir))
            continue;
        if (!tempDir.mkpath(subDir)) {
            const QString reason = qt_error_string(errno);
            emit message(tr("could not make dir %1: %2").arg(tempDir.canonicalPath() + QLatin1Char('/') + subDir, reason));
            errorCancel();
            return false;
        }
        made.insert(subDir);
    }
    return true;
}

void DownloadFileListTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                                                 bool& downloading)
{
    ComposedTaskSpecification::timeTick(downloadDone, downloadTotal, speed, downloading);
    downloadTotal = totalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    totalBytes = 0;
    discardSubTasks();
}
