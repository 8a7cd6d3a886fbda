#include "fileops/journal/rollbackdata.h"

#include "fileops/durable/filerename.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(Operation operation, const QString& fileName)
    : fileName(fileName),
      operation(operation)
{
}

RollbackData::RollbackData(Operation operation, const QString& oldFileName,
                           const QString& newFileName)
    : fileName(newFileName),
      oldFileName(oldFileName),
      operation(operation)
{
}

bool RollbackData::rollback(QObject* messageTarget) const
{
    switch (operation) {
    case Rename:
        // Both names of one file: a rename that fell back to link and unlink, cut short between
        // the two. The new name goes.
        if (FileRename::sameFile(fileName, oldFileName))
            return QFile::remove(fileName);
        // Never overwrites: if the old name was taken meanwhile, both files stay.
        if (FileRename::renameNoReplace(fileName, oldFileName))
            return true;
        message(messageTarget, QObject::tr("warning: rollback rename %1 to %2 failed")
                                   .arg(oldFileName, fileName));
        return false;
    case CreateFile:
        if (QFile::remove(fileName))
            return true;
        message(messageTarget, QObject::tr("warning: rollback create file %1 failed").arg(fileName));
        return false;
    case Swap:
        // Trading places again puts the old file back under its name in one step.
        if (FileRename::exchange(oldFileName, fileName))
            return true;
        message(messageTarget, QObject::tr("warning: rollback swap %1 and %2 failed")
                                   .arg(fileName, oldFileName));
        return false;
    case CreateDir: {
        // rmdir removes only an empty directory. A trailing separator would make the directory
        // its own parent, hence the clean path.
        const QString path = QDir::cleanPath(fileName);
        if (QFileInfo(path).dir().rmdir(QDir(path).dirName()))
            return true;
        message(messageTarget, QObject::tr("warning: rollback create dir %1 failed").arg(fileName));
        return false;
    }
    }
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject* target, const QString& text)
{
    if (!target)
        return;
    // By name, so that any task's message(QString) signal carries the text into the log.
    QMetaObject::invokeMethod(target, "message", Qt::AutoConnection, Q_ARG(QString, text));
}
