/*
 * File helpers for tests: writing with parent directories created, reading with failure returned
 * as empty, copying trees, writing gzip and making repeatable test data. The write helpers report
 * false at the first failure.
 */
#include "support/testfiles.h"

#include "crypto/publickey.h"
#include "support/releasebuilder.h"
#include "support/testpaths.h"
#include "support/treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace TestFiles {

bool writeFile(const QString& path, const QByteArray& data)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write also counts as failure.
    return file.write(data) == data.size();
}

bool writeFiles(const QString& root, const QMap<QString, QByteArray>& files)
{
    // Stops at the first failure and leaves the files already written in place.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

bool copyTree(const QString& from, const QString& to)
{
    const QMap<QString, QString> tree = TreeSnapshot::of(from);
    // QMap orders keys, so a directory comes before the paths below it. Values other than "dir"
    // are copied as file contents.
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QString target = to + QLatin1Char('/') + it.key();
        const bool ok = it.value() == QLatin1String("dir")
                            ? QDir().mkpath(target)
                            : writeFile(target, readFile(from + QLatin1Char('/') + it.key()));
        if (!ok)
            return false;
    }
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file yields an empty array, which looks the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeGzip(const QString& path, const QByteArray& data)
{
    const QByteArray packed = ReleaseBuilder::gzip(data);
    // A failed gzip gives an empty array, and then nothing is written.
    return !packed.isEmpty() && writeFile(path, packed);
}

QString md5Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray pattern(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    // The seed is mixed before a linear congruential step, and each byte is the top eight bits of
    // the 32-bit state. The same size and seed give the same bytes every time.
    quint32 x = seed * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

QByteArray compressible(int size, quint32 seed)
{
    QByteArray data = pattern(size, seed);
    for (char& c : data)
        c = char('a' + uchar(c) % 7);
    return data;
}

QString shortReadingFile()
{
    for (const char* candidate : { "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_seqnum",
                                   "/sys/kernel/profiling", "/sys/power/state" }) {
        const QString path = QString::fromLatin1(candidate);
        QFile file(path);
        // Picks the first candidate whose read returns fewer bytes than its reported size, such as
        // a sysfs file that reports 4096 bytes but reads as a few. Returns an empty string when
        // none qualifies.
        if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly) && file.readAll().size() < QFileInfo(path).size())
            return path;
    }
    return QString();
}

bool builtWithDevelopmentKey()
{
    // Compares the source tree's public key file with the key bytes compiled into the program.
    return readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-public.key"))
        == QByteArray(reinterpret_cast<const char*>(PUBLIC_KEY), int(KEY_FILE_SIZE));
}

}
