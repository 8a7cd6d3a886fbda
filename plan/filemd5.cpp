/*
 * Computes a file's MD5 in 256 KiB chunks and compares it with an expected digest; hexDigest gives
 * a null string on any failure, which matches treats as a mismatch.
 */
#include "plan/filemd5.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

QString FileMd5::hexDigest(const QString& path)
{
    // Opening a pipe or device for reading could block or never end.
    if (!QFileInfo(path).isFile())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();

    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), chunkSize);
        // A read error midway gives null rather than the digest of part of the file.
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool FileMd5::matches(const QString& path, const QString& expectedMd5)
{
    if (expectedMd5.isEmpty())
        return false;
    const QString digest = hexDigest(path);
    return !digest.isNull() && digest.compare(expectedMd5, Qt::CaseInsensitive) == 0;
}
