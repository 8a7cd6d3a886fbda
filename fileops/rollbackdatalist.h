#ifndef ROLLBACKDATALIST_H
#define ROLLBACKDATALIST_H

#include "fileops/rollbackdata.h"

#include <QList>

class QObject;
class ReplaceJournal;

// The journal of one replacement step, oldest entry first; undone newest first.
class RollbackDataList
{
public:
    RollbackDataList();

    void add(const RollbackData& entry);
    void appendList(const RollbackDataList& other);
    bool rollback(QObject* messageTarget);
    void clear();

    // The on-disk journal that mirrors this one; may be null. Changes are announced to it before
    // they are made, and entries undone here are marked undone there.
    void setJournal(ReplaceJournal* diskJournal) { journal = diskJournal; }
    ReplaceJournal* getJournal() const { return journal; }
    // Records the change on disk before it is made and gives the entry its id there. False when
    // a journal is kept but the record could not be written: then the change must not be made.
    bool announce(RollbackData& entry);
    // The announced change did not happen after all.
    void withdraw(const RollbackData& entry);

    const QList<RollbackData>& entries() const { return list; }
    bool isEmpty() const { return list.isEmpty(); }
    qsizetype size() const { return list.size(); }

private:
    QList<RollbackData> list;
    ReplaceJournal* journal = nullptr; // not owned
};

#endif
