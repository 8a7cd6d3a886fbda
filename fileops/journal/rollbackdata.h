#ifndef ROLLBACKDATA_H
#define ROLLBACKDATA_H

#include <QString>
#include <QtGlobal>

class QObject;

// One change to the installation in an undo list, and how to undo it.
class RollbackData
{
public:
    // Swap: oldFileName and fileName traded places (the new file took the name fileName).
    enum Operation : qint32 { Rename = 0, CreateFile = 1, CreateDir = 2, Swap = 3 };

    RollbackData(Operation operation, const QString& fileName);
    RollbackData(Operation operation, const QString& oldFileName, const QString& newFileName);

    bool rollback(QObject* messageTarget) const;
    static void message(QObject* target, const QString& text);

    const QString& getFileName() const { return fileName; }
    const QString& getOldFileName() const { return oldFileName; }
    Operation getOperation() const { return operation; }
    // The entry's record in the on-disk journal; 0 when it has none.
    quint32 getJournalId() const { return journalId; }
    void setJournalId(quint32 id) { journalId = id; }
    // Of a swap: the MD5 of the new file, by which a recovery tells whether the swap happened.
    const QString& getChecksum() const { return checksum; }
    void setChecksum(const QString& md5) { checksum = md5; }

private:
    QString fileName;    // the path that exists because of the operation
    QString oldFileName; // the name before a rename; null otherwise
    QString checksum;
    Operation operation;
    quint32 journalId = 0;
};

#endif
