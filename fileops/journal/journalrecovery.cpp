#include "fileops/journal/journalrecovery.h"

#include "app/configuration.h"
#include "fileops/durable/direntry.h"
#include "fileops/durable/filesync.h"
#include "plan/filemd5.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool below(const QString& path, const QString& directory)
{
    return path.size() > directory.size() + 1 && path.startsWith(directory)
           && path.at(directory.size()) == QLatin1Char('/');
}

}

ReplaceJournal::Recovery JournalRecovery::recover(const QString& path, const QString& installRoot,
                                                  QObject* messageTarget)
{
    if (!DirEntry::exists(path))
        return ReplaceJournal::Recovery();
    JournalRecovery run(path, installRoot, messageTarget);
    ReplaceJournal::Recovery& recovery = run.recovery;
    recovery.found = true;
    recovery.readable = run.contents.readable;
    recovery.committed = run.contents.committed;
    recovery.ignoredLines = run.contents.ignoredLines;
    if (!run.contents.readable)
        RollbackData::message(messageTarget, tr("The replace journal %1 is unreadable and was not used").arg(path));
    if (run.contents.ignoredLines > 0)
        RollbackData::message(messageTarget, tr("Ignoring %n damaged line(s) at the end of the replace journal",
                                                nullptr, run.contents.ignoredLines));

    // Progress is written down as it is made, so that a recovery that is itself interrupted
    // does not undo anything twice.
    ReplaceJournal progress;
    if (run.contents.readable)
        (void)progress.resume(path);
    for (qsizetype i = run.contents.pending.size() - 1; i >= 0; --i) {
        // A refused entry stays in the journal: it is nothing this recovery may act on.
        const int refusedBefore = recovery.refused;
        bool ok = true;
        if (run.undo(i, ok)) {
            if (ok)
                ++recovery.undone;
            else
                ++recovery.failed;
        }
        if (recovery.refused == refusedBefore)
            progress.withdraw(run.contents.pending[i].getJournalId());
    }
    // A completed step whose deletion step was cut short: what that step would have removed goes
    // now, so that the installation is the new release and nothing else.
    if (run.contents.committed)
        run.completeDeletions();

    // What was undone must be on disk before the journal that describes it goes.
    for (const QString& dir : std::as_const(run.touchedDirs))
        FileSync::syncPath(dir);
    progress.close();
    if (QFile::remove(path))
        FileSync::syncPath(QFileInfo(path).path());
    return recovery;
}

JournalRecovery::JournalRecovery(const QString& path, const QString& installRoot, QObject* messageTarget)
    : path(path),
      clean(QDir::cleanPath(installRoot)),
      canonical(QFileInfo(installRoot).canonicalFilePath()),
      messageTarget(messageTarget),
      contents(ReplaceJournal::read(path))
{
}

bool JournalRecovery::undo(qsizetype i, bool& ok)
{
    const RollbackData& entry = contents.pending[i];
    const QString target = inside(entry.getFileName());
    const bool twoNames = entry.getOperation() == RollbackData::Rename || entry.getOperation() == RollbackData::Swap;
    const QString original = twoNames ? inside(entry.getOldFileName()) : QStringLiteral("-");
    if (target.isEmpty() || original.isEmpty()) {
        ++recovery.refused;
        RollbackData::message(messageTarget, tr("Journal entry outside the installation ignored: %1")
                                                 .arg(entry.getFileName()));
        return false;
    }
    // An announced change may never have been made: then there is nothing to undo.
    bool acted = false;
    if (contents.committed) {
        // Every replacement is in place; only the set-aside copies are left to remove, as the
        // deletion step would have, the updater's own files apart.
        if (entry.getOperation() == RollbackData::Rename && DirEntry::exists(target) && DirEntry::exists(original)
            && !Configuration::isSpecialFileName(QFileInfo(original).fileName())) {
            acted = true;
            ok = QFile::remove(target);
        }
    } else if (entry.getOperation() == RollbackData::Swap) {
        // Swapped if the new file is at the destination; swapping back is atomic too, so the
        // updater's own files stay whole during the recovery as well. A swap that cannot be
        // undone is counted, not reported line by line.
        if (DirEntry::exists(target) && FileMd5::matches(target, entry.getChecksum())) {
            if (DirEntry::exists(original)) {
                acted = true;
                ok = RollbackData(RollbackData::Swap, original, target).rollback(nullptr);
            } else {
                RollbackData::message(messageTarget, tr("Kept %1: its set-aside copy %2 is missing")
                                                         .arg(target, original));
            }
        }
    } else if (DirEntry::exists(target)) {
        acted = true;
        const QString setAside = entry.getOperation() == RollbackData::CreateFile ? setAsideCopyOf(i, target)
                                                                                  : QString();
        if (entry.getOperation() == RollbackData::Rename) {
            ok = RollbackData(RollbackData::Rename, original, target).rollback(messageTarget);
        } else if (!setAside.isEmpty() && !DirEntry::exists(setAside)) {
            // Without its set-aside copy this may be the only copy there is: the original,
            // already put back by a rollback that could not record it, or the new file.
            acted = false;
            RollbackData::message(messageTarget, tr("Kept %1: its set-aside copy %2 is missing")
                                                     .arg(target, setAside));
        } else {
            ok = RollbackData(entry.getOperation(), target).rollback(messageTarget);
        }
    }
    if (acted)
        touchedDirs.insert(QFileInfo(target).path());
    return acted;
}

void JournalRecovery::completeDeletions()
{
    for (const QString& deletion : std::as_const(contents.deletions)) {
        const QString target = inside(deletion);
        if (target.isEmpty()) {
            ++recovery.refused;
            continue;
        }
        const QFileInfo info(target);
        if (!DirEntry::exists(target) || info.isDir())
            continue;
        touchedDirs.insert(info.path());
        if (QFile::remove(target))
            ++recovery.undone;
        else
            ++recovery.failed;
    }
}

// A move aside of that name announced before entry i. A rename announced later (a staged file
// moved on) is no set-aside copy of it.
QString JournalRecovery::setAsideCopyOf(qsizetype i, const QString& created) const
{
    for (qsizetype j = i - 1; j >= 0; --j) {
        const RollbackData& earlier = contents.pending[j];
        if (earlier.getOperation() == RollbackData::Rename && inside(earlier.getOldFileName()) == created)
            return inside(earlier.getFileName());
    }
    return QString();
}

// Textually below the installation and, through any link on the way, really there.
QString JournalRecovery::inside(const QString& candidate) const
{
    if (clean.isEmpty() || canonical.isEmpty() || !QDir::isAbsolutePath(candidate))
        return QString();
    const QString cleanPath = QDir::cleanPath(candidate);
    if (!below(cleanPath, clean) && !below(cleanPath, canonical))
        return QString();
    const QString parent = QFileInfo(cleanPath).path();
    const QString realParent = QFileInfo(parent).canonicalFilePath();
    // A parent that does not exist holds nothing to undo; acting fails harmlessly.
    if (!realParent.isEmpty() && realParent != canonical && !below(realParent, canonical))
        return QString();
    return cleanPath;
}
