#ifndef REPLACEJOURNAL_H
#define REPLACEJOURNAL_H

#include "fileops/journal/rollbackdata.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

class QObject;

// Thread-safe: records may be written from the thread that makes the changes.
// The replace step's rollback journal on disk, in the installation directory: a power cut empties
// the temporary directory at the next boot, but not this. Each change is announced, and flushed,
// before it is made, so that an updater killed or cut off in the middle of the step leaves enough
// behind for its next start to put the installation back as it was.
//
// One line per record, each with its own CRC-32 so that a line torn by a crash is recognised:
//   corvela replace journal 1            header
//   <crc> + <id> rename <old> <new>      a file is about to be moved aside
//   <crc> + <id> file <path>             a file is about to be created
//   <crc> + <id> dir <path>              a directory is about to be created
//   <crc> + <id> swap <a> <b> <md5>      a and b are about to trade places; md5 is the file now at a
//   <crc> - <id>                         that change did not happen, or has been undone
//   <crc> delete <path>                  once the step completes, the deletion step removes this
//   <crc> commit                         the step completed; only the set-aside copies remain
// Paths are absolute and percent-encoded; <crc> is the CRC-32 of the rest of the line in hex.
class ReplaceJournal
{
    Q_DECLARE_TR_FUNCTIONS(ReplaceJournal)
public:
    struct Contents
    {
        bool readable = false;          // the header was recognised
        bool committed = false;
        QList<RollbackData> pending;    // announced and not withdrawn, oldest first, with their ids
        QStringList deletions;          // what the deletion step removes after the step
        int ignoredLines = 0;           // torn or damaged lines at the end, not acted upon
    };

    // What JournalRecovery did.
    struct Recovery
    {
        bool found = false;     // there was a journal
        bool readable = false;
        bool committed = false;
        int undone = 0;         // changes undone (or, committed, set-aside copies removed)
        int failed = 0;         // changes that could not be undone
        int refused = 0;        // entries naming paths outside the installation
        int ignoredLines = 0;
    };

    ReplaceJournal();
    ~ReplaceJournal(); // closes the file and leaves it where it is
    ReplaceJournal(const ReplaceJournal&) = delete;
    ReplaceJournal& operator=(const ReplaceJournal&) = delete;

    static QString fileName();
    static QString pathIn(const QString& directory);
    // Where a run keeps it: in the installation directory.
    static QString installationPath();

    // Starts an empty journal at path, replacing any file there; on disk when it returns.
    bool begin(const QString& path);
    bool isActive() const;
    QString path() const;
    // Why the last record (or begin()) failed, in the system's words; empty when none failed.
    QString errorString() const;
    // ": " and errorString(), to follow a message's own words; empty when not known.
    QString errorSuffix() const;

    // Records a change before it is made; returns its id, or 0 when the record is not on disk.
    quint32 announce(const RollbackData& entry);
    // The change announced under id did not happen, or has been undone.
    bool withdraw(quint32 id);
    // Records a file that the deletion step will remove once the step has completed.
    bool recordDeletion(const QString& path);
    // The step completed. The journal is closed and stays until the session ends. False when the
    // record is not on disk: then the journal stays open and the step must be undone.
    bool commit();
    // Closes and deletes the journal file.
    void discard();
    // Deletes the journal file at path and flushes its directory; what went wrong, or empty. A
    // journal that is not there counts as deleted.
    static QString remove(const QString& path);
    // Closes the journal file and leaves it for the next start to recover from.
    void close();

    // Opens the journal at path to append to it, as it is: a recovery withdraws what it undid.
    bool resume(const QString& path);

    static Contents read(const QString& path);

    static constexpr qint64 maxJournalSize = 256 * 1024 * 1024;

private:
    bool appendRecord(const QByteArray& body);

    mutable std::mutex mutex;
    QFile file;
    quint32 lastId;
    QString lastError;
};

#endif
