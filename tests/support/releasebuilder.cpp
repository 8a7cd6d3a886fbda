/*
 * Builds a test release on disk from entries queued by the add methods. Each entry carries its ini
 * line, the bytes the mirror stores and the path and bytes it installs. write() lays out the
 * stored files under versionDir()/<section>/<key>, then the ini text, then its signature, so
 * servedFiles() can only find the ini and the .sig once write() has run. installedFiles() and
 * isInstalledIn() read the same entries to tell what an installation must hold. Entries with a
 * null stored array appear only as ini lines.
 */
#include "support/releasebuilder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <zlib.h>

#include "crypto/rsautils.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

ReleaseBuilder::ReleaseBuilder(const QString& mirrorRoot, int version, const QString& type)
    : mirrorRoot(mirrorRoot)
    , version(version)
    , type(type)
{
}

// Lowercase hex MD5, the digest form used in the ini values.
static QString md5Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

void ReleaseBuilder::addFile(const QString& section, const QString& key, const QByteArray& content)
{
    // A plain file's value is "<md5>::<size>", for example "<md5>::5" for five bytes. It is served
    // and installed with the same bytes, and its installed path is the key itself.
    entries.append({ section, key, md5Hex(content) + "::" + QString::number(content.size()), content, key, content });
}

void ReleaseBuilder::addCompressed(const QString& section, const QString& key, const QByteArray& content,
                                   const QString& dest, const QString& unpackedMd5)
{
    const QByteArray packed = gzip(content);
    // A null unpackedMd5 (the default) means the true digest; any other string, an empty one
    // included, is written as given.
    const QString digest = unpackedMd5.isNull() ? md5Hex(content) : unpackedMd5;
    // Five fields joined by "::": packed md5, packed size, unpacked digest, unpacked size and
    // installed path.
    const QString value = QStringList { md5Hex(packed), QString::number(packed.size()), digest,
                                        QString::number(content.size()), dest }
                              .join("::");
    entries.append({ section, key, value, packed, dest, content });
}

void ReleaseBuilder::addRawLine(const QString& section, const QString& key, const QString& value)
{
    // The null stored array marks an ini-only entry, which write(), installedFiles() and
    // servedFiles() all skip.
    entries.append({ section, key, value, QByteArray(), QString(), QByteArray() });
}

void ReleaseBuilder::addDelete(const QString& path)
{
    deletes.append(path);
}

QString ReleaseBuilder::versionDir() const
{
    return mirrorRoot + "/" + QString::number(version);
}

QString ReleaseBuilder::iniPath() const
{
    return versionDir() + "/" + type + ".ini";
}

QByteArray ReleaseBuilder::iniText() const
{
    // Sections in first-seen order; QSettings does not care about the order anyway.
    QStringList sections;
    for (const Entry& e : entries)
        if (!sections.contains(e.section))
            sections.append(e.section);
    QByteArray text;
    for (const QString& section : sections) {
        text += "[" + section.toUtf8() + "]\n";
        // Every entry is written in insertion order within its section, so a key added twice
        // appears twice.
        for (const Entry& e : entries)
            if (e.section == section)
                text += e.key.toUtf8() + "=" + e.value.toUtf8() + "\n";
        text += "\n";
    }
    // The delete section comes last, with one "<path>=1" line per path.
    if (!deletes.isEmpty()) {
        text += "[delete]\n";
        for (const QString& path : deletes)
            text += path.toUtf8() + "=1\n";
    }
    return text;
}

bool ReleaseBuilder::write()
{
    for (const Entry& e : entries) {
        if (e.stored.isNull())
            continue;
        // Stored files are placed by key, not by dest, so a compressed file lies on the mirror
        // under its packed name.
        const QString path = versionDir() + "/" + e.section + "/" + e.key;
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(e.stored) != e.stored.size())
            return false;
    }
    // Needed on its own because, with no stored files, nothing above has created the version
    // directory.
    if (!QDir().mkpath(versionDir()))
        return false;
    QFile ini(iniPath());
    const QByteArray text = iniText();
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate) || ini.write(text) != text.size())
        return false;
    // Closed before signing so that sign() reads the complete, flushed text.
    ini.close();
    return sign(iniPath(), developmentPrivateKey());
}

QMap<QString, QByteArray> ReleaseBuilder::installedFiles() const
{
    QMap<QString, QByteArray> files;
    // Keyed by installed path; a later entry with the same dest replaces an earlier one.
    for (const Entry& e : entries)
        if (!e.stored.isNull())
            files.insert(e.dest, e.content);
    return files;
}

QString ReleaseBuilder::developmentPrivateKey()
{
    return TestPaths::sourceDir() + "/keys/dev-private.key";
}

bool ReleaseBuilder::sign(const QString& fileName, const QString& privateKeyFile)
{
    QFile in(fileName);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray message = in.readAll();
    // Only crypt_exception becomes false; exceptions of any other type leave this function.
    try {
        crypt_init();
        Rsa_key key;
        load_key(&key, QFile::encodeName(privateKeyFile).constData());
        unsigned char signature[1024];
        // length starts as the buffer's capacity, and whatever sign_msg leaves in it is the number
        // of bytes written to the .sig.
        unsigned long length = sizeof(signature);
        try {
            sign_msg(&key, reinterpret_cast<const unsigned char*>(message.constData()),
                     static_cast<unsigned long>(message.size()), signature, &length);
        } catch (...) {
            rsa_free(&key);
            throw;
        }
        rsa_free(&key);
        QFile out(fileName + ".sig");
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && out.write(reinterpret_cast<const char*>(signature), qint64(length)) == qint64(length);
    } catch (const crypt_exception&) {
        return false;
    }
}

QByteArray ReleaseBuilder::gzip(const QByteArray& content)
{
    // A real gzip stream (header and trailer), as gzip(1) and the updater's unpacking expect.
    z_stream stream {};
    // A window of 15 plus 16 asks zlib for a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // The bound is taken after init, so it covers the gzip wrapper; the 64 spare bytes leave room
    // for the single Z_FINISH call to complete.
    QByteArray out(int(deflateBound(&stream, uLong(content.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = uInt(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    // Any result other than a finished stream yields a null array.
    return rc == Z_STREAM_END ? out : QByteArray();
}

QMap<QString, QByteArray> ReleaseBuilder::servedFiles() const
{
    QMap<QString, QByteArray> files;
    // For version 7 the base is "/7/".
    const QString base = "/" + QString::number(version) + "/";
    for (const Entry& e : entries)
        if (!e.stored.isNull())
            files.insert(base + e.section + "/" + e.key, e.stored);
    // The ini and its signature are read back from disk; one that cannot be opened is left out
    // without an error.
    for (const QString& name : { type + ".ini", type + ".ini.sig" }) {
        QFile f(versionDir() + "/" + name);
        if (f.open(QIODevice::ReadOnly))
            files.insert(base + name, f.readAll());
    }
    return files;
}

bool ReleaseBuilder::isInstalledIn(const QString& installDir, const QString& tempRoot) const
{
    const QMap<QString, QByteArray> expected = installedFiles();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // A missing file reads as empty, so it only matches an expected empty content.
        if (TestFiles::readFile(installDir + QLatin1Char('/') + it.key()) != it.value())
            return false;
    }
    const QSettings ini(installDir + QStringLiteral("/update.ini"), QSettings::IniFormat);
    // Finished means the temporary directory corvela_temp_0 is gone and update.ini has no
    // [current] group.
    return !QFileInfo::exists(tempRoot + QStringLiteral("/corvela_temp_0"))
           && !ini.childGroups().contains(QStringLiteral("current"));
}
