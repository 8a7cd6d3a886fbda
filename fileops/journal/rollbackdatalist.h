#ifndef ROLLBACKDATALIST_H
#define ROLLBACKDATALIST_H

#include "fileops/journal/rollbackdata.h"

#include <QList>

class QObject;
class ReplaceJournal;

// The undo list of one replacement step, oldest entry first; undone newest first. The replace
// journal on disk (ReplaceJournal) mirrors it for the next start after a crash.
class RollbackDataList
{
public:
    RollbackDataList();

    void add(const RollbackData& entry);
    // Drops the newest entry of the same operation on the same path, if there is one.
    void forget(const RollbackData& entry);
    void appendList(const RollbackDataList& other);
    // Undoes the entries newest first. Stops, with the rest left in the list, when the journal
    // cannot record an undo: undoing more would let the next start, which goes by that journal,
    // undo the unrecorded one again over what the older undos put back.
    bool rollback(QObject* messageTarget);
    // False once a rollback stopped that way: the journal on disk must then stay for recovery.
    bool journalIntact() const { return intact; }
    void clear();

    // The replace journal that mirrors this undo list; may be null. Changes are announced to it
    // before they are made, and entries undone here are marked undone there.
    void setJournal(ReplaceJournal* diskJournal) { journal = diskJournal; }
    ReplaceJournal* getJournal() const { return journal; }
    // Records the change on disk before it is made and gives the entry its id there. False when
    // a journal is kept but the record could not be written: then the change must not be made.
    bool announce(RollbackData& entry);
    // The announced change did not happen after all, or has been undone. False when a journal is
    // kept and the record could not be written.
    bool withdraw(const RollbackData& entry);

    const QList<RollbackData>& entries() const { return list; }
    bool isEmpty() const { return list.isEmpty(); }
    qsizetype size() const { return list.size(); }

private:
    QList<RollbackData> list;
    ReplaceJournal* journal = nullptr; // not owned
    bool intact = true;
};

#endif
