#ifndef JOURNALRECOVERY_H
#define JOURNALRECOVERY_H

#include "fileops/journal/replacejournal.h"

#include <QCoreApplication>
#include <QSet>
#include <QString>

class QObject;

// The start-up recovery from a replace journal that a run left behind. An interrupted step is
// undone newest first, each change by the undo rules of RollbackData, the ones the step itself
// uses when it fails; what a power cut may have left between a record and its change is decided
// here. A step that had completed loses only the set-aside copies and the files its deletion step
// did not get to. Acts only on paths inside the installation; every undone change is withdrawn
// in the journal as it goes, so an interrupted recovery never undoes anything twice.
class JournalRecovery
{
    Q_DECLARE_TR_FUNCTIONS(ReplaceJournal)
public:
    // Recovers from the journal at path and removes it. Reports to messageTarget's message(QString).
    static ReplaceJournal::Recovery recover(const QString& path, const QString& installRoot, QObject* messageTarget);

private:
    JournalRecovery(const QString& path, const QString& installRoot, QObject* messageTarget);

    // Undoes entry i, or after a completed step removes its set-aside copy; whether it acted.
    bool undo(qsizetype i, bool& ok);
    void completeDeletions();
    // The set-aside copy of the file that entry i creates, or empty.
    QString setAsideCopyOf(qsizetype i, const QString& created) const;
    // The path to act on, or empty when it leads outside the installation.
    QString inside(const QString& path) const;

    QString path;
    QString clean;     // the installation's path, cleaned
    QString canonical; // and where it really is
    QObject* messageTarget; // not owned; may be null
    ReplaceJournal::Contents contents;
    ReplaceJournal::Recovery recovery;
    QSet<QString> touchedDirs;
};

#endif
