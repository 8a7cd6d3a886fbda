#include "fuzz/entries/fuzzentries.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "app/updatechecker.h"
#include "crypto/checksigfunc.h"
#include "crypto/publickey.h"
#include "crypto/rsautils.h"
#include "fileops/fileunzipfunc.h"
#include "plan/filespecifications.h"
#include "plan/makedownloadreplacelistfunc.h"
#include "ui/banner.h"

#include <algorithm>

namespace {

// One scratch directory per process, removed at a normal exit. Under the fuzzer TMPDIR points at
// a memory file system, so the file-based entries stay fast.
const QDir& workspace()
{
    static QTemporaryDir dir;
    static const QDir root = [] {
        QDir d(dir.path());
        d.mkpath(QStringLiteral("install/bin"));
        d.mkpath(QStringLiteral("temp"));
        d.mkpath(QStringLiteral("gzip"));
        // An installed file whose MD5 a line can name, so the "already installed" path runs too.
        QFile installed(d.filePath(QStringLiteral("install/bin/client")));
        if (installed.open(QIODevice::WriteOnly))
            installed.write("x");
        return d;
    }();
    return root;
}

bool writeFile(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 length = qint64(size);
    return file.write(reinterpret_cast<const char*>(data), length) == length;
}

QByteArray bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A length prefix of two bytes (big-endian), cut to what is left of the input.
QByteArray takeField(const std::uint8_t*& data, std::size_t& size)
{
    if (size < 2) {
        data += size;
        size = 0;
        return QByteArray();
    }
    std::size_t length = (std::size_t(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (length > size)
        length = size;
    const QByteArray field = bytes(data, length);
    data += length;
    size -= length;
    return field;
}

bool isSafePlan(const FileSpecifications& plan)
{
    for (const FileReplaceSpecification& replace : plan.replaceList) {
        if (MakeDownloadReplaceListFunc::isUnsafePath(replace.fileName)
            || MakeDownloadReplaceListFunc::isUnsafePath(replace.pureDestFilePath()))
            return false;
    }
    for (const QString& path : plan.deleteList) {
        if (MakeDownloadReplaceListFunc::isUnsafePath(path))
            return false;
    }
    // Nothing is fetched that is not installed afterwards.
    for (const FileDownloadSpecification& download : plan.downloadList) {
        const bool installed = std::any_of(plan.replaceList.cbegin(), plan.replaceList.cend(),
                                           [&download](const FileReplaceSpecification& replace) {
                                               return replace.fileName == download.fileName
                                                      && replace.section == download.section;
                                           });
        if (!installed || MakeDownloadReplaceListFunc::isUnsafePath(download.fileName))
            return false;
    }
    return true;
}

}

namespace FuzzEntries {

bool productIni(const std::uint8_t* data, std::size_t size)
{
    Configuration configuration;
    configuration.tempDir = workspace().filePath(QStringLiteral("temp"));
    configuration.clientType = QStringLiteral("product");
    const QString iniPath = configuration.tempDir + QLatin1String("/product.ini");
    if (!writeFile(iniPath, data, size))
        return false;
    // QSettings keeps what it read per file name and reads the file again only when its size or
    // time stamp changed: give every input a time stamp of its own.
    static qint64 stamp = 0;
    QFile ini(iniPath);
    if (!ini.open(QIODevice::ReadWrite)
        || !ini.setFileTime(QDateTime::fromSecsSinceEpoch(++stamp), QFileDevice::FileModificationTime))
        return false;
    ini.close();

    FileSpecifications plan;
    MakeDownloadReplaceListFunc func(&configuration, plan, workspace().filePath(QStringLiteral("install")));
    const bool ok = func.run();
    if (!ok)
        return plan.downloadList.isEmpty() && plan.replaceList.isEmpty() && plan.deleteList.isEmpty();
    return isSafePlan(plan);
}

bool versionReply(const std::uint8_t* data, std::size_t size)
{
    UpdateChecker checker(QString(), 0, 0);
    checker.parseDatagram(reinterpret_cast<const char*>(data), size);
    const std::string versions[3] = { checker.getClientStableVersion(), checker.getClientBetaVersion(),
                                      checker.getClientAlphaVersion() };
    Configuration configuration;
    for (const std::string& version : versions) {
        if (version.size() > UpdateChecker::maxReplySize || version.find(',') != std::string::npos
            || version.find('\0') != std::string::npos)
            return false;
        if (version.empty())
            continue;
        const QString text = QString::fromLatin1(version.c_str());
        const bool accepted =
            configuration.getClientVersionFromString(text, QStringLiteral("invalid version %1"));
        // An accepted number is exactly the one the text names: nothing cut off beyond 32 bits.
        if (accepted && text.trimmed().toLongLong() != configuration.clientVersion)
            return false;
    }
    return true;
}

bool bannerAnswer(const std::uint8_t* data, std::size_t size)
{
    // The socket reads no more of a datagram than this.
    const std::size_t read = qMin(size, std::size_t(Banner::maxAnswerSize));
    QString bannerUrl;
    QString clickUrl;
    if (!Banner::parseAnswer(bytes(data, read), bannerUrl, clickUrl))
        return true;
    if (bannerUrl.contains(QLatin1Char(',')) || clickUrl.contains(QLatin1Char(','))
        || std::size_t(bannerUrl.size() + clickUrl.size() + 1) != read)
        return false;
    return true;
}

bool gzipUnpack(const std::uint8_t* data, std::size_t size)
{
    const QString input = workspace().filePath(QStringLiteral("gzip/in.gz"));
    const QString output = workspace().filePath(QStringLiteral("gzip/out"));
    QFile::remove(output);
    if (!writeFile(input, data, size))
        return false;
    FileUnzipFunc func(input, output);
    const bool ok = func.unzipFile(output, input);
    // A failed unpack leaves nothing behind; a successful one leaves the whole file.
    const bool present = QFile::exists(output);
    QFile::remove(output);
    return ok == present;
}

bool keyVerify(const std::uint8_t* data, std::size_t size)
{
    static const bool initialised = [] {
        crypt_init();
        return true;
    }();
    Q_UNUSED(initialised);
    // Input: key (2-byte length, then the bytes), signature (likewise), then the signed text.
    const QByteArray key = takeField(data, size);
    const QByteArray signature = takeField(data, size);
    const QByteArray content = bytes(data, size);

    const auto* keyData = reinterpret_cast<const unsigned char*>(key.constData());
    const unsigned long keyLength = static_cast<unsigned long>(key.size());
    // A signature that passes must stop passing when one byte of the text changes.
    const auto holdsUp = [&signature](const unsigned char* k, unsigned long length, const QByteArray& text) {
        if (!CheckSigFunc::verifySignature(k, length, text, signature))
            return true;
        QByteArray altered = text;
        if (altered.isEmpty())
            altered.append('\0');
        else
            altered[0] = char(altered.at(0) ^ 1);
        return !CheckSigFunc::verifySignature(k, length, altered, signature);
    };
    return holdsUp(keyData, keyLength, content) && holdsUp(PUBLIC_KEY, KEY_FILE_SIZE, content);
}

QList<Target> targets()
{
    return {
        { QStringLiteral("productini"), productIni },
        { QStringLiteral("versionreply"), versionReply },
        { QStringLiteral("banneranswer"), bannerAnswer },
        { QStringLiteral("gzip"), gzipUnpack },
        { QStringLiteral("keyverify"), keyVerify },
    };
}

}
