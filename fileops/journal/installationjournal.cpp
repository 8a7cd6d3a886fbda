/*
 * Thin entry points over the journal in the installation directory: recovery goes to
 * JournalRecovery, and the other two read the journal and decide by its commit mark.
 */
#include "fileops/journal/installationjournal.h"

#include "fileops/durable/direntry.h"
#include "fileops/journal/journalrecovery.h"

namespace InstallationJournal {

ReplaceJournal::Recovery recover(const QString& installRoot, QObject* messageTarget)
{
    return JournalRecovery::recover(ReplaceJournal::installationPath(), installRoot, messageTarget);
}

bool awaitsUndo()
{
    const QString journal = ReplaceJournal::installationPath();
    return DirEntry::exists(journal) && !ReplaceJournal::read(journal).committed;
}

QString discardFinished()
{
    const QString journal = ReplaceJournal::installationPath();
    // An absent or unreadable journal reads as uncommitted, so it is kept and nothing is reported.
    if (!ReplaceJournal::read(journal).committed)
        return QString();
    return ReplaceJournal::remove(journal);
}

}
