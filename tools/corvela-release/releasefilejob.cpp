/*
 * Copies one source file into a release's section directory while computing its digests, as a
 * plain copy, a gzip copy, or both. run() calls process() and counts the file as done whether or
 * not it succeeded. For rules that allow both forms, process() writes both in one pass over the
 * input. Once the compressed output stays within 2% of the input after probeSize bytes, the gzip
 * copy is dropped. At the end it keeps the form that wins, removes the other, and records the size
 * and MD5 of the installed and the stored bytes in the shared ReleaseFile.
 */
#include "releasefilejob.h"

#include <QCryptographicHash>
#include <QFile>

#include <zlib.h>

namespace {

// Each read of the source moves at most this many bytes through the hash and both writers.
constexpr qint64 chunkSize = 256 * 1024;
// After this much input, auto mode stops compressing a file that shrinks by less than 2%:
// media and archives do not compress, and deflating hundreds of megabytes of them costs time.
constexpr quint64 probeSize = 4 * 1024 * 1024;

QString hex(QCryptographicHash& hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

// A gzip stream (header and trailer, no name, time 0: the same input always gives the same bytes)
// written to a file while its MD5 and size are taken.
class GzipWriter
{
public:
    explicit GzipWriter(const QString& path)
        : out(path)
    {
    }
    ~GzipWriter()
    {
        if (initialised)
            deflateEnd(&stream);
    }

    bool open()
    {
        // A window of 15 plus 16 makes zlib write a gzip header and trailer instead of a zlib
        // wrapper; the 9 is the memory level.
        initialised = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
        return initialised && out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    bool write(const char* data, qint64 length) { return pump(data, length, Z_NO_FLUSH); }
    bool finish() { return pump(nullptr, 0, Z_FINISH) && out.flush(); }
    quint64 size() const { return written; }
    QString md5() { return hex(hash); }
    bool remove()
    {
        out.close();
        return out.remove();
    }

private:
    // Runs deflate until it leaves output space unused, meaning all input has been consumed. With
    // Z_FINISH it runs until the stream ends, writing and hashing each produced block, so md5()
    // and size() describe the .gz bytes.
    bool pump(const char* data, qint64 length, int flush)
    {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = uInt(length);
        char buffer[64 * 1024];
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR)
                return false;
            const qint64 produced = qint64(sizeof(buffer) - stream.avail_out);
            if (produced > 0) {
                if (out.write(buffer, produced) != produced)
                    return false;
                hash.addData(QByteArrayView(buffer, produced));
                written += quint64(produced);
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return true;
    }

    QFile out;
    z_stream stream {};
    bool initialised = false;
    QCryptographicHash hash { QCryptographicHash::Md5 };
    quint64 written = 0;
};

}

ReleaseFileJob::ReleaseFileJob(ReleaseFile& file, const QString& sectionDir, std::atomic<quint64>& bytesDone,
                               std::atomic<int>& filesDone)
    : file(file)
    , sectionDir(sectionDir)
    , bytesDone(bytesDone)
    , filesDone(filesDone)
{
}

void ReleaseFileJob::run()
{
    // A failure that set no message of its own still gets a generic one; filesDone counts failed
    // files too.
    if (!process() && file.error.isEmpty())
        file.error = QStringLiteral("cannot process %1").arg(file.sourcePath);
    ++filesDone;
}

bool ReleaseFileJob::process()
{
    QFile in(file.sourcePath);
    if (!in.open(QIODevice::ReadOnly)) {
        file.error = QStringLiteral("cannot read %1: %2").arg(file.sourcePath, in.errorString());
        return false;
    }
    const QString plainPath = sectionDir + QLatin1Char('/') + file.relativePath;
    // Always writes only the .gz, Never writes only the plain copy, and any other decision writes
    // both and later keeps one of them.
    const bool wantPlain = file.decision != CompressionRule::Always;
    bool wantGzip = file.decision != CompressionRule::Never;

    QFile plain(plainPath);
    if (wantPlain && !plain.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.error = QStringLiteral("cannot write %1: %2").arg(plainPath, plain.errorString());
        return false;
    }
    GzipWriter gzip(plainPath + QLatin1String(".gz"));
    if (wantGzip && !gzip.open()) {
        file.error = QStringLiteral("cannot write %1.gz").arg(plainPath);
        return false;
    }

    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    quint64 size = 0;
    for (;;) {
        // A negative count is a read error; 0 is end of file.
        const qint64 count = in.read(buffer.data(), chunkSize);
        if (count < 0) {
            file.error = QStringLiteral("cannot read %1: %2").arg(file.sourcePath, in.errorString());
            return false;
        }
        if (count == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), count));
        size += quint64(count);
        if (wantPlain && plain.write(buffer.constData(), count) != count) {
            file.error = QStringLiteral("cannot write %1: %2").arg(plainPath, plain.errorString());
            return false;
        }
        if (wantGzip && !gzip.write(buffer.constData(), count)) {
            file.error = QStringLiteral("cannot write %1.gz").arg(plainPath);
            return false;
        }
        bytesDone += quint64(count);
        // Applies only while both forms are written. The gzip is dropped when its output so far is
        // at least 98% of the input. For example, 4,194,304 bytes read against 4,150,000 written
        // gives 207,500,000 ≥ 205,520,896, so the gzip stops.
        if (wantGzip && wantPlain && size >= probeSize && gzip.size() * 50 >= size * 49) {
            wantGzip = false;
            // Setting the decision to Never keeps compressed false below.
            file.decision = CompressionRule::Never;
            if (!gzip.remove()) {
                file.error = QStringLiteral("cannot remove %1.gz").arg(plainPath);
                return false;
            }
        }
    }
    if (wantGzip && !gzip.finish()) {
        file.error = QStringLiteral("cannot write %1.gz").arg(plainPath);
        return false;
    }
    if (wantPlain && !plain.flush()) {
        file.error = QStringLiteral("cannot write %1: %2").arg(plainPath, plain.errorString());
        return false;
    }

    file.size = size;
    file.md5 = hex(hash);
    // IfSmaller keeps the gzip only when it is strictly smaller; an equal size stays plain.
    file.compressed = file.decision == CompressionRule::Always
        || (file.decision == CompressionRule::IfSmaller && gzip.size() < size);
    if (file.compressed) {
        file.storedSize = gzip.size();
        file.storedMd5 = gzip.md5();
        // Closed before removal; when the decision was Always no plain file was opened, so nothing
        // is removed.
        plain.close();
        if (wantPlain && !plain.remove()) {
            file.error = QStringLiteral("cannot remove %1").arg(plainPath);
            return false;
        }
    } else {
        file.storedSize = size;
        file.storedMd5 = file.md5;
        // The plain copy won, so the stored digests equal the installed ones and the .gz is
        // deleted if one was written.
        if (wantGzip && !gzip.remove()) {
            file.error = QStringLiteral("cannot remove %1.gz").arg(plainPath);
            return false;
        }
    }
    return true;
}
