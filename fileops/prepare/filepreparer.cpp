#include "fileops/prepare/filepreparer.h"

#include "app/configuration.h"
#include "fileops/prepare/preparefilefunc.h"
#include "fileops/volumeinfo.h"
#include "plan/filereplacespecification.h"
#include "tasks/asyncrun.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QFileInfo>

FilePreparer::FilePreparer(QList<FileReplaceSpecification>* replaceList,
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

FilePreparer::~FilePreparer()
{
    // Usually over within a chunk; a thread stuck in a system call is left to end on its own.
    giveUpCurrent();
}

void FilePreparer::stop()
{
    accepting = false;
    pending.clear();
    // Now the run waits for the file being prepared: however busy the machine, it must not wait long.
    work->priority.hurry();
    if (!busy)
        emit idle();
}

void FilePreparer::abort()
{
    work->stop.store(true);
    stop();
}

void FilePreparer::giveUpCurrent()
{
    work->stop.store(true);
    work->priority.hurry();
    if (worker)
        worker->wait(QDeadlineTimer(briefWaitMs));
}

void FilePreparer::reset()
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

bool FilePreparer::preparesPlainFiles(const VolumeInfo& temporary, const VolumeInfo& installation)
{
    return temporary.sameAs(installation);
}

void FilePreparer::prepare(const QString& downloadedFile)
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

int FilePreparer::entryOf(const QString& downloadedFile)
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

void FilePreparer::startNext()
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
    auto* function = new PrepareFileFunc(tempDir + entry.fileName, tempDir + prepared, entry.hasUnzip(),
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
    // Only a thread that could not be created is neither running nor finished. On a busy machine
    // a short file's thread may be done already, and its work object deleted by it.
    if (!thread->isRunning() && !thread->isFinished()) {
        delete thread;
        delete function;
        busy = false;
        startNext(); // left to the replacement, as any file that cannot be prepared
        return;
    }
    worker = thread;
}

void FilePreparer::onPrepared(quint64 resultRun, int index, const QString& preparedFile, bool ok)
{
    // Given up files fail: their result notes nothing, as one of an earlier run.
    if (resultRun == run && ok && index < replaceList->size())
        (*replaceList)[index].preparedFile = preparedFile;
    startNext();
}
