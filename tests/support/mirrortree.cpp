/*
 * Writes each file below versionDir() and keeps one download record per file, in the order added.
 * generate() feeds addFile() with pseudo-random content from a seeded generator, so the same seed,
 * count and maxSize give the same tree. gzip() and md5Hex() can also be used alone to build
 * expected data.
 */
#include "support/mirrortree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <zlib.h>

MirrorTree::MirrorTree(const QString& documentRoot, int version)
    : root(documentRoot)
    , version(version)
{
}

QString MirrorTree::versionDir() const
{
    return root + QLatin1Char('/') + QString::number(version);
}

FileDownloadSpecification MirrorTree::addFile(const QString& section, const QString& fileName,
                                              const QByteArray& content, bool compress)
{
    // The record describes the bytes on disk: for a compressed file the MD5 and size are those of
    // the gzip data.
    const QByteArray stored = compress ? gzip(content) : content;
    const QString path = versionDir() + QLatin1Char('/') + section + QLatin1Char('/') + fileName;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(stored);

    FileDownloadSpecification record;
    record.section = section;
    record.fileName = fileName;
    record.md5 = QString::fromLatin1(md5Hex(stored));
    record.size = quint64(stored.size());
    records.append(record);
    return record;
}

void MirrorTree::generate(int count, quint32 seed, int maxSize)
{
    QRandomGenerator random(seed);
    const QStringList sections { QStringLiteral("client"), QStringLiteral("data"), QStringLiteral("plugins") };
    const QStringList subDirs { QString(), QStringLiteral("lib/"), QStringLiteral("sounds/effects/"),
                                QStringLiteral("translations/"), QStringLiteral("a/b/c/") };
    for (int i = 0; i < count; ++i) {
        // File 0 is always empty; bounded(maxSize + 1) gives 0 to maxSize inclusive.
        const int size = i == 0 ? 0 : int(random.bounded(maxSize + 1));
        // Half random, half repetitive, so that compression has something to do.
        QList<quint32> noise((size / 2 + 3) / 4);
        // The word count rounds half the size up to whole 32-bit words: size 10 gives half 5, (5 +
        // 3) / 4 = 2 words, 8 bytes, of which 5 are used.
        random.fillRange(noise.data(), noise.size());
        QByteArray content = QByteArray(reinterpret_cast<const char*>(noise.constData()), size / 2);
        for (int k = size / 2; k < size; ++k)
            content.append(char('a' + (k % 7)));
        // Files 1, 6, 11, ... are compressed and get a .gz suffix; file 6, for example, becomes
        // client/lib/file6.bin.gz.
        const bool compressed = i % 5 == 1;
        const QString name = subDirs.at(i % subDirs.size()) + QStringLiteral("file%1.bin").arg(i)
                             + (compressed ? QStringLiteral(".gz") : QString());
        addFile(sections.at(i % sections.size()), name, content, compressed);
    }
}

quint64 MirrorTree::totalBytes() const
{
    quint64 sum = 0;
    for (const FileDownloadSpecification& record : records)
        sum += record.size;
    return sum;
}

QByteArray MirrorTree::gzip(const QByteArray& data)
{
    z_stream stream {};
    // 16 + window bits: a gzip header and trailer, as gzopen() reads them.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound gives room for the whole output, so one deflate() call with Z_FINISH is
    // expected to end the stream; any other result yields an empty array.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray MirrorTree::md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}
