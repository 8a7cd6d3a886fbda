#include "fileops/fileunzipfunc.h"

#include "app/configuration.h"
#include "fileops/durable/installedmode.h"
#include "fileops/durable/newfile.h"
#include "fileops/prepare/backgroundfilewriter.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// zlib's words for what went wrong, without the file name it puts in front: the message names
// the file already.
QString zlibReason(gzFile in)
{
    int zlibError = Z_OK;
    QString text = QString::fromLocal8Bit(gzerror(in, &zlibError));
    const qsizetype separator = text.lastIndexOf(QLatin1String(": "));
    return separator < 0 ? text : text.mid(separator + 2);
}

// Each read goes straight into the writer's current chunk, which is written to the file on
// another thread while unpacking goes on. The writer has finished when this returns. False also
// once stop is set (not owned; may be null).
bool unpackStream(gzFile in, QFile& out, QCryptographicHash* hash, const std::atomic<bool>* stop, QString& reason)
{
    BackgroundFileWriter writer(out, hash);
    const auto writeFailed = [&writer, &reason] {
        writer.finish();
        reason = writer.errorString();
        return false;
    };
    char* chunk = writer.nextChunk();
    qint64 filled = 0;
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed))
            return false; // given up: nobody reads the reason
        const int n = gzread(in, chunk + filled, FileUnzipFunc::readSize);
        if (n < 0) {
            reason = zlibReason(in);
            return false;
        }
        if (n == 0)
            break;
        filled += n;
        if (filled + FileUnzipFunc::readSize > BackgroundFileWriter::chunkSize) {
            if (!writer.submit(filled))
                return writeFailed();
            chunk = writer.nextChunk();
            filled = 0;
        }
    }
    if (filled > 0 && !writer.submit(filled))
        return writeFailed();
    if (!writer.finish())
        return writeFailed();
    return true;
}

}

FileUnzipFunc::FileUnzipFunc(const QString& sourcePath, const QString& destinationPath)
    : SlowFileOpFunc(sourcePath, destinationPath)
{
}

bool FileUnzipFunc::run()
{
    QString md5;
    if (!unzipFile(destinationPath, sourcePath, &md5))
        return false;
    emit unpacked(md5);
    return true;
}

bool FileUnzipFunc::unzipFile(const QString& output, const QString& input, QString* md5Hex, bool flush)
{
    // zlib takes a C string: the path in the file system's own encoding, so that any name that
    // QFile can open opens here too.
    const QByteArray inputName = QFile::encodeName(input);

    // Created exclusively: an existing file at the destination is not ours to truncate, nor to remove when
    // unpacking fails, and the journal would remove it as "created" on rollback. Owner-only until
    // the replacement gives it its final mode: nobody else may open it for writing meanwhile.
    NewFile out(output);
    if (!out.create(0600)) {
        noteFailure(qt_error_string(errno));
        return false;
    }
    // The reason is taken first: closing and removing may change errno. The file goes with out.
    const auto fail = [this](gzFile in, const QString& reason) {
        noteFailure(reason);
        if (in)
            gzclose(in);
        return false;
    };

    gzFile in = gzopen(inputName.constData(), "rb");
    if (!in)
        return fail(nullptr, qt_error_string(errno));
    gzbuffer(in, zlibBufferSize);
    gzrewind(in);

    QCryptographicHash md5(QCryptographicHash::Md5);
    QString reason;
    if (!unpackStream(in, out.device(), md5Hex ? &md5 : nullptr, stopFlag, reason))
        return fail(in, reason);

    // gzread also ends with 0 when the stream stops short of its end (a truncated download), and
    // it copies input that is no gzip stream at all unchanged: neither is a successful unpack.
    int zlibError = Z_OK;
    gzerror(in, &zlibError);
    if (zlibError != Z_OK)
        return fail(in, zlibReason(in));
    if (gzdirect(in))
        return fail(in, tr("not a gzip stream"));
    // Written, it takes its installed mode, never writable by anybody else, before it is flushed:
    // a power cut must not leave a program behind that cannot be started (the updater among them).
    // Then the data, then the directory that holds the new name (and, during a replacement, the
    // old file's "_old_" name); or, for a file that a later step moves, only the writing out begins.
    const unsigned permissions = mode >= 0 ? unsigned(mode) : InstalledMode::forNewFile(output, Configuration::getStagingPrefix());
    if (!out.device().flush())
        return fail(in, out.device().errorString());
    if (!out.setMode(permissions))
        return fail(in, qt_error_string(errno));
    if (!out.commit(flush ? NewFile::Flush::DataAndName : NewFile::Flush::StartWriteback))
        return fail(in, qt_error_string(errno));
    gzclose(in);
    if (md5Hex)
        *md5Hex = QString::fromLatin1(md5.result().toHex());
    return true;
}
