/*
 * Walks a directory tree recursively, hidden and system entries included. Each entry's path
 * relative to the root maps to "dir", to the hex MD5 of the file's content, or to "unreadable"
 * when the file cannot be opened or read.
 */
#include "support/treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace TreeSnapshot {

QMap<QString, QString> of(const QString& root)
{
    QMap<QString, QString> snapshot;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString value = QStringLiteral("dir");
        // QFileInfo::isDir follows symbolic links, so a link to a directory is recorded as "dir".
        if (!info.isDir()) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Md5);
            if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
                value = QString::fromLatin1(hash.result().toHex());
            else
                value = QStringLiteral("unreadable");
        }
        snapshot.insert(base.relativeFilePath(path), value);
    }
    return snapshot;
}

}
