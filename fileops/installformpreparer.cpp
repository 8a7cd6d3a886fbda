#include "fileops/installformpreparer.h"

#include "app/configuration.h"
#include "fileops/prepareinstallformfunc.h"
#include "fileops/volumeinfo.h"
#include "plan/filereplacespecification.h"
#include "tasks/asyncrun.h"

InstallFormPreparer::InstallFormPreparer(QList<FileReplaceSpecification>* replaceList,
                                         Configuration* configuration, QObject* parent)
    : QObject(parent)
    , replaceList(replaceList)
    , configuration(configuration)
{
    // One file at a time, and only with processor time nobody else wants while the downloads run:
    // on a slow line that is nearly all of it; on a fast one the window and the downloads, which
    // hash what they receive on the window's thread, come first. stop() raises it.
    pool.setMaxThreadCount(1);
}

InstallFormPreparer::~InstallFormPreparer()
{
    priority.hurry();
    pool.waitForDone();
}

void InstallFormPreparer::stop()
{
    accepting = false;
    pending.clear();
    // Now the run waits for the file being prepared: however busy the machine, it must not wait long.
    priority.hurry();
    if (!busy)
        emit idle();
}

void InstallFormPreparer::reset()
{
    pending.clear();
    priority.hurry();
    pool.waitForDone();
    priority.reset();
    ++run;
    busy = false;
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
    function->setPriority(&priority);
    const quint64 thisRun = run;
    connect(function, &ASyncFunc::runResult, this,
            [this, thisRun, index, prepared](bool ok) { onPrepared(thisRun, index, prepared, ok); },
            Qt::QueuedConnection);
    // Without a thread affinity, as every work object: deleted on the pool thread after its run.
    function->moveToThread(nullptr);
    busy = true;
    pool.start(new ASyncRun(function));
}

void InstallFormPreparer::onPrepared(quint64 resultRun, int index, const QString& preparedFile, bool ok)
{
    if (resultRun != run)
        return;
    if (ok && index < replaceList->size())
        (*replaceList)[index].preparedFile = preparedFile;
    startNext();
}
