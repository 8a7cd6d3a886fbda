#ifndef ROLLBACKDATALIST_H
#define ROLLBACKDATALIST_H

#include "fileops/rollbackdata.h"

#include <QList>

class QObject;

// The journal of one replacement step, oldest entry first; undone newest first.
class RollbackDataList
{
public:
    RollbackDataList();

    void add(const RollbackData& entry);
    void appendList(const RollbackDataList& other);
    bool rollback(QObject* messageTarget);
    void clear();

    const QList<RollbackData>& entries() const { return list; }
    bool isEmpty() const { return list.isEmpty(); }
    qsizetype size() const { return list.size(); }

private:
    QList<RollbackData> list;
};

#endif
