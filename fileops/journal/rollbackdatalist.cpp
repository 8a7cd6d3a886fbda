#include "fileops/journal/rollbackdatalist.h"

#include "fileops/journal/replacejournal.h"

#include <QObject>

RollbackDataList::RollbackDataList() = default;

void RollbackDataList::add(const RollbackData& entry)
{
    list.append(entry);
}

void RollbackDataList::forget(const RollbackData& entry)
{
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i].getOperation() == entry.getOperation() && list[i].getFileName() == entry.getFileName()) {
            list.removeAt(i);
            return;
        }
    }
}

void RollbackDataList::appendList(const RollbackDataList& other)
{
    list.append(other.list);
}

bool RollbackDataList::rollback(QObject* messageTarget)
{
    // Newest first: a file goes before the directory created for it, and a new file before the
    // old one gets its name back. Each entry leaves the list before it is undone, so a second call
    // does not undo it again.
    if (!intact)
        return false;
    bool result = true;
    while (!list.isEmpty()) {
        const RollbackData entry = list.takeLast();
        if (!entry.rollback(messageTarget))
            result = false;
        // Marked before the next (older) entry is undone: a crash in between must not make the
        // next start undo this one again, after an older undo has reused its name.
        if (!withdraw(entry)) {
            intact = false;
            RollbackData::message(messageTarget, QObject::tr("Could not record the rollback in the replace journal; "
                                                             "the next start completes it"));
            return false;
        }
    }
    return result;
}

void RollbackDataList::clear()
{
    list.clear();
}

bool RollbackDataList::announce(RollbackData& entry)
{
    if (!journal || !journal->isActive())
        return true;
    const quint32 id = journal->announce(entry);
    entry.setJournalId(id);
    return id != 0;
}

bool RollbackDataList::withdraw(const RollbackData& entry)
{
    if (journal && journal->isActive() && entry.getJournalId() != 0)
        return journal->withdraw(entry.getJournalId());
    return true;
}
