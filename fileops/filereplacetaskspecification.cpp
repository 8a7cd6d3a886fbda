#include "fileops/filereplacetaskspecification.h"

#include "app/configuration.h"
#include "crypto/checksignaturetaskspecification.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/durable/durablequeue.h"
#include "fileops/filedeletetaskspecification.h"
#include "fileops/fileinstalltaskspecification.h"
#include "fileops/filerenametaskspecification.h"
#include "fileops/fileunziptaskspecification.h"
#include "fileops/durable/installedmode.h"
#include "fileops/durable/direntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(
    const FileReplaceSpecification& replaceSpecification, QList<QString>* deleteList,
    RollbackDataList* parentRollbackList, Configuration* configuration, QObject* parent,
    double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent),
      replaceSpecification(replaceSpecification),
      deleteList(deleteList),
      parentRollbackList(parentRollbackList),
      configuration(configuration),
      destinationRenamed(false)
{
}

FileReplaceTaskSpecification::~FileReplaceTaskSpecification()
{
    DurableQueue::instance()->waitForIdle();
}

QString FileReplaceTaskSpecification::sourcePath() const
{
    const QString tempDir = configuration ? configuration->tempDir : QString();
    // A file rebuilt from a patch is installed instead of the download.
    const QString& source = replaceSpecification.sourceFile.isEmpty() ? replaceSpecification.fileName
                                                                      : replaceSpecification.sourceFile;
    return QFileInfo(QDir(tempDir), source).filePath();
}

QString FileReplaceTaskSpecification::preparedPath() const
{
    if (replaceSpecification.preparedFile.isEmpty() || !configuration)
        return QString();
    return QFileInfo(QDir(configuration->tempDir), replaceSpecification.preparedFile).filePath();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    return QFileInfo(QDir(Configuration::getAppRootPath()), replaceSpecification.pureDestFilePath())
        .filePath();
}

QString FileReplaceTaskSpecification::stagingPath() const
{
    return QFileInfo(QDir(Configuration::getAppRootPath()),
                     replaceSpecification.destFileName(Configuration::getStagingPrefix()))
        .filePath();
}

QString FileReplaceTaskSpecification::oldPath() const
{
    return QFileInfo(QDir(Configuration::getAppRootPath()), replaceSpecification.oldDestFileName())
        .filePath();
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(replaceSpecification.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    execution.begin();
    // Subtasks of an earlier execution that was not followed by reset().
    if (!allSubTasks.isEmpty())
        clearSubTasks();
    destinationRenamed = false;
    // Our steps are announced on disk in the list's journal, before they are made.
    rollbackList.setJournal(parentRollbackList ? parentRollbackList->getJournal() : nullptr);

    const QString source = sourcePath();
    const QString destination = destinationPath();
    const QString old = oldPath();
    const QString staging = stagingPath();

    double remaining = 1.0;
    const bool installed = QFileInfo::exists(destination);
    // The updater and its launcher are never missing or half there: the new file trades places
    // with the installed one when it is complete. Any other file is moved aside first.
    const bool swap = installed
                      && Configuration::isSpecialFileName(QFileInfo(replaceSpecification.pureDestFilePath()).fileName());
    if (installed && DirEntry::exists(old)) {
        // Left over from an earlier run, or a link someone planted (also one that leads
        // nowhere): it must go, or the rename below, which never replaces a name, cannot happen.
        addSubTask(new FileDeleteTaskSpecification(true, old, this, 0.05));
        remaining -= 0.05;
    }
    if (DirEntry::exists(staging)) {
        // A staged file that an interrupted run left behind, or anything else under our name.
        addSubTask(new FileDeleteTaskSpecification(true, staging, this, 0.05));
        remaining -= 0.05;
    }
    destinationRenamed = installed;
    if (installed && !swap) {
        addSubTask(new FileRenameTaskSpecification(destination, old, &rollbackList, this, 0.1));
        remaining -= 0.1;
    }

    // Written under the staging name, flushed, checked, and only then given its own name.
    // Failures name the destination: the staging name is ours alone.
    // A rebuilt file is in its installed form already, even where the release stores it packed;
    // so is a prepared one, which is moved rather than copied where it can be. Gone (an earlier
    // execution moved it and was undone), the download is installed as usual.
    // The mode is decided before the installed file is set aside: a replaced file keeps its
    // executable bits, whichever way the new one comes.
    const unsigned mode = InstalledMode::forInstalledPath(destination);
    const QString prepared = preparedPath();
    const bool usePrepared = !prepared.isEmpty() && QFileInfo(prepared).isFile();
    if (!usePrepared && replaceSpecification.hasUnzip() && replaceSpecification.sourceFile.isEmpty()) {
        auto* unzip = new FileUnzipTaskSpecification(&rollbackList, source, staging, this, remaining - 0.3);
        unzip->setFailureMessage(FileUnzipTaskSpecification::failureText(source, destination));
        unzip->setMode(mode);
        addSubTask(unzip);
        // A failed check cancels with an error, which fails and undoes this replacement.
        auto* check = new CheckSignatureTaskSpecification(staging, replaceSpecification.unzippedMd5, true, this, 0.2);
        check->setShownFileName(destination);
        // It starts once the unpacking has finished, with the digest taken as the file was written.
        connect(unzip, &TaskSpecification::finished, check,
                [unzip, check] { check->setWrittenMd5(unzip->getWrittenMd5()); }, Qt::DirectConnection);
        addSubTask(check);
    } else {
        auto* copy = new FileCopyTaskSpecification(&rollbackList, usePrepared ? prepared : source, staging, this,
                                                   remaining - 0.1);
        copy->setMoveSource(usePrepared);
        copy->setMode(mode);
        copy->setFailureMessage(FileCopyTaskSpecification::failureText(source, destination));
        addSubTask(copy);
    }
    addSubTask(new FileInstallTaskSpecification(staging, destination, swap ? old : QString(),
                                                &rollbackList, this, 0.1));

    state = Running;
    executeSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() != Finished) {
        // Undone on the durable queue's thread: each undo is recorded, and flushed, in the journal.
        // A reset meanwhile waits for it (settle) and then finds nothing left to undo.
        execution.post([this] { rollbackList.rollback(this); },
                       [this] { ComposedTaskSpecification::subtasksDone(); });
        return;
    }

    // Durable already: the copy or unpack step flushed the file with its final mode, and the
    // install step the directory that holds every name this replacement changed.
    if (parentRollbackList)
        parentRollbackList->appendList(rollbackList);
    // The updater's own files are in use; their "_old_" copies are removed at its next start.
    const QString destName = QFileInfo(replaceSpecification.pureDestFilePath()).fileName();
    if (destinationRenamed && deleteList && !Configuration::isSpecialFileName(destName))
        deleteList->append(replaceSpecification.oldDestFileName());
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    // A rename still in flight is journalled first, so that the rollback undoes it too.
    FastFileOpTaskSpecification::settle(allSubTasks);
    rollbackList.rollback(this);
    destinationRenamed = false;
    discardSubTasks();
}
