#include "fileops/prepare/installformpreparer.h"

#include "app/configuration.h"
#include "fileops/prepare/prepareinstallformfunc.h"
#include "fileops/volumeinfo.h"
#include "plan/filereplacespecification.h"
#include "tasks/asyncrun.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFileInfo>

InstallFormPreparer::InstallFormPreparer(QList<FileReplaceSpecification>* replaceList,
                                         Configuration* configuration, QObject* parent)
    : QObject(parent)
    , replaceList(replaceList)
    , configuration(configuration)
    , work(std::make_shared<Work>())
{
    // One file at a time, and only at background priority while the downloads run: on a slow line
    // that is nearly all of it; on a fast one the window and the downloads, which hash what they
    // receive on the window's thread, come first. stop() raises it.
}

InstallFormPreparer::~InstallFormPreparer()
{
    // Usually over within a chunk; a thread stuck in a system call is left to end on its own.
    giveUpCurrent();
}

void InstallFormPreparer::stop()
{
    accepting = false;
    pending.clear();
    // Now the run waits for the file being prepared: however busy the machine, it must not wait long.
    work->priority.hurry();
    if (!busy)
        emit idle();
}

void InstallFormPreparer::abort()
{
    work->stop.store(true);
    stop();
}

void InstallFormPreparer::giveUpCurrent()
{
    work->stop.store(true);
    work->priority.hurry();
    if (worker)
        worker->wait(QDeadlineTimer(briefWaitMs));
}

void InstallFormPreparer::reset()
{
    pending.clear();
    giveUpCurrent();
    // A new run's threads share nothing with the old one's; a result of the old run still on its
    // way is dropped, and the new run's first file starts once it has come (busy stays set until
    // then): never two threads on one target.
    work = std::make_shared<Work>();
    ++run;
    accepting = true;
    indexOfDownload.clear();
}

bool InstallFormPreparer::preparesPlainFiles(const VolumeInfo& temporary, const VolumeInfo& installation)
{
    return temporary.sameAs(installation);
}

void InstallFormPreparer::prepare(const QString& downloadedFile)
{
    if (!accepting)
        return;
    const int index = entryOf(downloadedFile);
    // Patches and the delta index are no files to install; a rebuilt file is made elsewhere.
    if (index < 0 || !replaceList->at(index).sourceFile.isEmpty() || !replaceList->at(index).preparedFile.isEmpty())
        return;
    if (!plainFiles && !replaceList->at(index).hasUnzip())
        return;
    pending.enqueue(index);
    if (!busy)
        startNext();
}

int InstallFormPreparer::entryOf(const QString& downloadedFile)
{
    // The replace list is complete before the first download ends, and keeps its order.
    if (indexOfDownload.isEmpty()) {
        plainFiles = preparesPlainFiles(VolumeInfo::of(configuration->tempDir),
                                        VolumeInfo::of(Configuration::getAppRootPath()));
        for (int i = 0; i < replaceList->size(); ++i)
            indexOfDownload.insert(replaceList->at(i).fileName, i);
    }
    return indexOfDownload.value(downloadedFile, -1);
}

void InstallFormPreparer::startNext()
{
    if (pending.isEmpty()) {
        busy = false;
        if (!accepting)
            emit idle();
        return;
    }
    const int index = pending.dequeue();
    const FileReplaceSpecification& entry = replaceList->at(index);
    const QString prepared = Configuration::getPreparedDirName() + QLatin1Char('/') + entry.pureDestFilePath();
    const QString tempDir = configuration->tempDir + QLatin1Char('/');
    auto* function = new PrepareInstallFormFunc(tempDir + entry.fileName, tempDir + prepared, entry.hasUnzip(),
                                                entry.unzippedMd5);
    function->setPriority(&work->priority);
    function->setStopFlag(&work->stop);
    // Where the replacement will install it (FileReplaceTaskSpecification::destinationPath()).
    function->setInstalledPath(QFileInfo(QDir(Configuration::getAppRootPath()), entry.pureDestFilePath()).filePath());
    const quint64 thisRun = run;
    connect(function, &ASyncFunc::runResult, this,
            [this, thisRun, index, prepared](bool ok) { onPrepared(thisRun, index, prepared, ok); },
            Qt::QueuedConnection);
    // Without a thread affinity, as every work object: deleted on the file's thread after its run.
    function->moveToThread(nullptr);
    busy = true;
    // A thread of its own per file rather than a pool: a pool's end waits for its work, and the
    // preparer must be able to go while a file's thread is still on its way out.
    QThread* thread = QThread::create([function, shared = work] { ASyncRun(function).run(); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    if (!thread->isRunning()) {
        delete thread;
        delete function;
        busy = false;
        startNext(); // left to the replacement, as any file that cannot be prepared
        return;
    }
    worker = thread;
}

void InstallFormPreparer::onPrepared(quint64 resultRun, int index, const QString& preparedFile, bool ok)
{
    // Given up files fail: their result notes nothing, as one of an earlier run.
    if (resultRun == run && ok && index < replaceList->size())
        (*replaceList)[index].preparedFile = preparedFile;
    startNext();
}
