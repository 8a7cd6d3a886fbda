/*
 * Removes a session's temporary tree in two phases. start() resets all state and collect() lists
 * every file, and lists each subdirectory after its contents. removeSome() then deletes files
 * until its time budget runs out, and only once none is left removes the listed directories in
 * order and then the top one. removeNow() runs all of it in one call with an unlimited budget,
 * while removeInSlices() runs one slice per event-loop turn and emits done().
 */
#include "fileops/sessioncleaner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <limits>

#include "fileops/durable/fileremoval.h"

SessionCleaner::SessionCleaner(QObject* parent)
    : QObject(parent)
{
}

void SessionCleaner::start(const QString& path, bool removeDir)
{
    pendingFiles.clear();
    pendingDirs.clear();
    dirRemoved = false;
    dir = removeDir ? path : QString();
    if (!path.isEmpty())
        collect(path);
}

void SessionCleaner::collect(const QString& path)
{
    // Links are neither followed nor listed: what they point to is not ours.
    const QDir listed(path);
    const QDir::Filters common = QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QFileInfo& file : listed.entryInfoList(QDir::Files | common))
        pendingFiles.append(file.absoluteFilePath());
    for (const QFileInfo& sub : listed.entryInfoList(QDir::Dirs | common)) {
        collect(sub.absoluteFilePath());
        // Appended after the recursion, so deeper directories come first and each is empty by the
        // time rmdir reaches it.
        pendingDirs.append(sub.absoluteFilePath());
    }
}

bool SessionCleaner::removeSome(qint64 budgetNs)
{
    // A time budget, not a count: how long one removal takes depends on the file and on the disk.
    QElapsedTimer turn;
    turn.start();
    while (!pendingFiles.isEmpty()) {
        FileRemoval::remove(pendingFiles.takeFirst());
        // Checked only after a removal, so each call removes at least one file even with a budget
        // of 0.
        if (turn.nsecsElapsed() >= budgetNs)
            break;
    }
    if (!pendingFiles.isEmpty())
        return false;
    for (const QString& sub : std::as_const(pendingDirs))
        QDir().rmdir(sub);
    pendingDirs.clear();
    if (!dir.isEmpty()) {
        QDir parent(dir);
        // rmdir refuses a directory that still holds a link or a file that could not be removed,
        // and dirRemoved then stays false.
        dirRemoved = parent.cdUp() && parent.rmdir(QFileInfo(dir).fileName());
        dir.clear();
    }
    return true;
}

bool SessionCleaner::removeNow(const QString& dir, bool removeDir)
{
    SessionCleaner cleaner;
    cleaner.start(dir, removeDir);
    cleaner.removeSome(std::numeric_limits<qint64>::max());
    return cleaner.dirRemoved;
}

void SessionCleaner::removeInSlices()
{
    if (!removeSome(sliceNs)) {
        // Delay 0: the next slice runs once the event loop has handled what is already waiting.
        QTimer::singleShot(0, this, &SessionCleaner::removeInSlices);
        return;
    }
    emit done(dirRemoved);
}
