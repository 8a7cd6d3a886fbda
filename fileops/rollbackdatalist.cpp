#include "fileops/rollbackdatalist.h"

RollbackDataList::RollbackDataList() = default;

void RollbackDataList::add(const RollbackData& entry)
{
    list.append(entry);
}

void RollbackDataList::appendList(const RollbackDataList& other)
{
    list.append(other.list);
}

bool RollbackDataList::rollback(QObject* messageTarget)
{
    // Newest first: a file goes before the directory created for it, and a new file before the
    // old one gets its name back. Each entry leaves the list before it is undone, so the journal
    // ends empty whatever fails and a second call does nothing.
    bool result = true;
    while (!list.isEmpty()) {
        const RollbackData entry = list.takeLast();
        if (!entry.rollback(messageTarget))
            result = false;
    }
    return result;
}

void RollbackDataList::clear()
{
    list.clear();
}
