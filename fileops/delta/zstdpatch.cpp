#include "fileops/delta/zstdpatch.h"

#include "fileops/delta/filemapping.h"
#include "fileops/durable/newfile.h"

#include <QCryptographicHash>

#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Zstandard's level trades the vendor's time for smaller patches; applying costs the same. On two
// builds of the updater (21 MB) level 12 took 2 s for a 3.8 MB patch, 19 took 22 s for 2.8 MB.
constexpr int compressionLevel = 12;
constexpr quint32 containerMagic = ZSTD_MAGIC_SKIPPABLE_START;
constexpr char containerTag[4] = { 'C', 'V', 'D', '1' };
constexpr quint64 headerSize = 16;
constexpr quint64 segmentEntrySize = 32;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

quint32 readLe32(const uchar* p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint64 readLe64(const uchar* p)
{
    return quint64(readLe32(p)) | quint64(readLe32(p + 4)) << 32;
}

void appendLe32(std::vector<uchar>& out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uchar(value >> (8 * i)));
}

void appendLe64(std::vector<uchar>& out, quint64 value)
{
    appendLe32(out, quint32(value));
    appendLe32(out, quint32(value >> 32));
}

// The patch's words for the life of a NewFile: created exclusively, removed on every failure,
// there only once finish() succeeds.
class OutputFile
{
public:
    explicit OutputFile(const QString& path)
        : file(path)
    {
    }

    QString create(mode_t mode)
    {
        return file.create(mode) ? QString() : ZstdPatch::tr("cannot create %1: %2").arg(file.path(), systemError());
    }

    // Safe from several threads at once when each writes at an offset of its own.
    QString write(const void* data, quint64 size, off_t at = -1)
    {
        if (file.write(data, qint64(size), at))
            return QString();
        return ZstdPatch::tr("cannot write %1: %2")
            .arg(file.path(), errno != 0 ? systemError() : ZstdPatch::tr("nothing written"));
    }

    QString finish(bool flush = true)
    {
        if (file.commit(flush ? NewFile::Flush::Data : NewFile::Flush::None))
            return QString();
        return ZstdPatch::tr("cannot write %1: %2").arg(file.path(), systemError());
    }

private:
    NewFile file;
};

struct Segment
{
    quint64 oldOffset = 0;
    quint64 oldLength = 0;
    quint64 newLength = 0;
    quint64 frameSize = 0;
};

// One frame of the new file's bytes against the given region of the old file, appended to out.
QString compressFrame(ZSTD_CCtx* cctx, const uchar* prefix, quint64 prefixLength, const uchar* source,
                      quint64 sourceLength, std::vector<uchar>& out)
{
    // The window reaches from the start of the prefix to the end of the frame.
    int windowLog = 10; // Zstandard's smallest
    while ((quint64(1) << windowLog) < prefixLength + sourceLength)
        ++windowLog;
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    for (const auto& [parameter, value] : { std::pair { ZSTD_c_compressionLevel, compressionLevel },
                                            std::pair { ZSTD_c_windowLog, windowLog },
                                            std::pair { ZSTD_c_enableLongDistanceMatching, 1 },
                                            std::pair { ZSTD_c_checksumFlag, 1 },
                                            std::pair { ZSTD_c_contentSizeFlag, 1 } }) {
        const size_t result = ZSTD_CCtx_setParameter(cctx, parameter, value);
        if (ZSTD_isError(result))
            return ZstdPatch::tr("cannot set up compression: %1").arg(zstdError(result));
    }
    if (prefixLength > 0) {
        const size_t result = ZSTD_CCtx_refPrefix(cctx, prefix, prefixLength);
        if (ZSTD_isError(result))
            return ZstdPatch::tr("cannot set up compression: %1").arg(zstdError(result));
    }
    out.resize(ZSTD_compressBound(sourceLength));
    const size_t written = ZSTD_compress2(cctx, out.data(), out.size(), source, sourceLength);
    if (ZSTD_isError(written))
        return ZstdPatch::tr("cannot compress: %1").arg(zstdError(written));
    out.resize(written);
    return QString();
}

// The segments a patch lists, checked against the sizes of the patch and the old file.
QString readSegments(const FileMapping& patch, quint64 oldSize, std::vector<Segment>& segments, quint64& firstFrame)
{
    const uchar* data = patch.data();
    const quint64 size = patch.size();
    const QString damaged = ZstdPatch::tr("the patch is damaged or not a patch");
    if (size >= 4 && readLe32(data) == ZSTD_MAGICNUMBER) {
        // A plain frame: the whole old file is its prefix. An unknown or failing size is huge too.
        const unsigned long long content = ZSTD_getFrameContentSize(data, size);
        if (content > ZstdPatch::maxSegmentSize)
            return damaged;
        segments.push_back({ 0, oldSize, content, size });
        firstFrame = 0;
        return QString();
    }
    if (size < headerSize || readLe32(data) != containerMagic || std::memcmp(data + 8, containerTag, 4) != 0)
        return damaged;
    const quint64 count = readLe32(data + 12);
    if (count == 0 || readLe32(data + 4) != 8 + segmentEntrySize * count
        || (size - headerSize) / segmentEntrySize < count)
        return damaged;
    firstFrame = headerSize + segmentEntrySize * count;
    quint64 frames = 0;
    for (quint64 i = 0; i < count; ++i) {
        const uchar* entry = data + headerSize + segmentEntrySize * i;
        const Segment segment { readLe64(entry), readLe64(entry + 8), readLe64(entry + 16), readLe64(entry + 24) };
        if (segment.oldOffset > oldSize || segment.oldLength > oldSize - segment.oldOffset
            || segment.newLength > ZstdPatch::maxSegmentSize || segment.frameSize > size - firstFrame - frames)
            return damaged;
        frames += segment.frameSize;
        segments.push_back(segment);
    }
    return frames == size - firstFrame ? QString() : damaged;
}

// Writes the new file from its segments. The frames are independent of each other, so a few
// threads decompress one segment each at a time, every one into a buffer of its own, and write it
// at its place in the file; the MD5, which needs the bytes in order, takes each buffer in turn.
// The hash of one segment thus overlaps the decompressing of the next, and the private memory
// stays bounded by the number of threads times one segment.
class SegmentApplier
{
public:
    SegmentApplier(const FileMapping& oldFile, const FileMapping& patch, const std::vector<Segment>& segments,
                   quint64 firstFrame, OutputFile& out, bool hash, const ZstdPatch::SegmentCheck& beforeSegment)
        : oldFile(oldFile), patch(patch), segments(segments), out(out), hash(hash), beforeSegment(beforeSegment)
    {
        quint64 frameOffset = firstFrame;
        quint64 newOffset = 0;
        for (const Segment& segment : segments) {
            frameOffsets.push_back(frameOffset);
            newOffsets.push_back(newOffset);
            frameOffset += segment.frameSize;
            newOffset += segment.newLength;
        }
    }

    QString run()
    {
        const size_t threads = std::min(segments.size(), size_t(std::clamp(QThread::idealThreadCount(), 1, maxThreads)));
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < threads; ++i)
            helpers.emplace_back([this] { work(); });
        work();
        for (std::thread& helper : helpers)
            helper.join();
        return error;
    }

    QString md5Hex() const { return QString::fromLatin1(md5.result().toHex()); }

private:
    // Three segments in memory at most: beyond that the in-order hash is the limit anyway.
    static constexpr int maxThreads = 3;

    void work()
    {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        if (!dctx) {
            fail(ZstdPatch::tr("out of memory"));
            return;
        }
        std::vector<char> buffer;
        for (;;) {
            const size_t index = next.fetch_add(1);
            if (index >= segments.size() || stopped.load())
                break;
            if (beforeSegment && !beforeSegment(index)) {
                fail(ZstdPatch::tr("stopped"));
                break;
            }
            // A file that shrank has been read as zeros: nothing after that is worth computing.
            if (oldFile.damaged() || patch.damaged()) {
                fail(ZstdPatch::tr("a file shrank while it was read"));
                break;
            }
            QString problem = decompress(dctx, index, buffer);
            if (problem.isNull())
                problem = out.write(buffer.data(), segments[index].newLength, off_t(newOffsets[index]));
            if (!problem.isNull()) {
                fail(problem);
                break;
            }
            if (hash && !hashInTurn(index, buffer))
                break;
        }
        ZSTD_freeDCtx(dctx);
    }

    QString decompress(ZSTD_DCtx* dctx, size_t index, std::vector<char>& buffer)
    {
        const Segment& segment = segments[index];
        const uchar* frame = patch.data() + frameOffsets[index];
        // The frame must fill its place exactly and say how much it holds: at most one segment.
        const quint64 content = segment.newLength;
        if (ZSTD_findFrameCompressedSize(frame, segment.frameSize) != segment.frameSize
            || ZSTD_getFrameContentSize(frame, segment.frameSize) != content)
            return ZstdPatch::tr("the patch is damaged or not a patch");
        buffer.resize(std::max<size_t>(1, content));
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        size_t result = ZSTD_DCtx_refPrefix(dctx, oldFile.data() + segment.oldOffset, segment.oldLength);
        if (!ZSTD_isError(result))
            result = ZSTD_decompressDCtx(dctx, buffer.data(), buffer.size(), frame, segment.frameSize);
        if (ZSTD_isError(result) || result != content)
            return ZstdPatch::tr("the patch does not fit the old file or is damaged: %1")
                .arg(ZSTD_isError(result) ? zstdError(result) : ZstdPatch::tr("wrong length"));
        return QString();
    }

    // Waits until every earlier segment is hashed, then adds this one. False once another thread
    // has failed: nobody would take the turn after it.
    bool hashInTurn(size_t index, const std::vector<char>& buffer)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            turnChanged.wait(lock, [&] { return turn == index || stopped.load(); });
            if (stopped.load())
                return false;
        }
        // Only the holder of the turn touches the hash.
        md5.addData(QByteArrayView(buffer.data(), qsizetype(segments[index].newLength)));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++turn;
        }
        turnChanged.notify_all();
        return true;
    }

    void fail(const QString& problem)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (error.isNull())
                error = problem;
            stopped.store(true);
        }
        turnChanged.notify_all();
    }

    const FileMapping& oldFile;
    const FileMapping& patch;
    const std::vector<Segment>& segments;
    OutputFile& out;
    const bool hash;
    const ZstdPatch::SegmentCheck& beforeSegment;
    std::vector<quint64> frameOffsets;
    std::vector<quint64> newOffsets;
    QCryptographicHash md5 { QCryptographicHash::Md5 };
    std::atomic<size_t> next { 0 };
    std::atomic<bool> stopped { false };
    std::mutex mutex;
    std::condition_variable turnChanged;
    size_t turn = 0;
    QString error;
};

}

QString ZstdPatch::make(const QString& oldPath, const QString& newPath, const QString& patchPath)
{
    return make(oldPath, newPath, patchPath, maxSegmentSize);
}

QString ZstdPatch::make(const QString& oldPath, const QString& newPath, const QString& patchPath,
                        quint64 segmentSize)
{
    segmentSize = std::clamp<quint64>(segmentSize, 1, maxSegmentSize);
    FileMapping oldFile;
    FileMapping newFile;
    QString error = oldFile.open(oldPath);
    if (error.isNull())
        error = newFile.open(newPath);
    if (!error.isNull())
        return error;
    const quint64 oldSize = oldFile.size();
    const quint64 newSize = newFile.size();

    std::vector<Segment> segments;
    const bool plain = newSize <= segmentSize && oldSize <= 3 * segmentSize;
    if (plain) {
        segments.push_back({ 0, oldSize, newSize, 0 });
    } else {
        for (quint64 offset = 0; offset < newSize || segments.empty(); offset += segmentSize) {
            Segment segment;
            segment.newLength = std::min(segmentSize, newSize - offset);
            // Where this part of the new file most likely came from, widened by a segment each way.
            const quint64 center =
                newSize == 0 ? 0 : std::min(oldSize, quint64(double(offset) / double(newSize) * double(oldSize)));
            segment.oldOffset = center > segmentSize ? center - segmentSize : 0;
            segment.oldLength = std::min(oldSize, center + segment.newLength + segmentSize) - segment.oldOffset;
            segments.push_back(segment);
        }
    }

    OutputFile out(patchPath);
    error = out.create(0666);
    if (!error.isNull())
        return error;
    std::vector<uchar> header;
    if (!plain) {
        appendLe32(header, containerMagic);
        appendLe32(header, quint32(8 + segmentEntrySize * segments.size()));
        header.insert(header.end(), containerTag, containerTag + 4);
        appendLe32(header, quint32(segments.size()));
        header.resize(headerSize + segmentEntrySize * segments.size()); // filled in at the end
        if (!(error = out.write(header.data(), header.size())).isNull())
            return error;
    }
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx)
        return tr("out of memory");
    std::vector<uchar> frame;
    quint64 newOffset = 0;
    for (Segment& segment : segments) {
        error = compressFrame(cctx, oldFile.data() + segment.oldOffset, segment.oldLength,
                              newFile.data() + newOffset, segment.newLength, frame);
        if (error.isNull())
            error = out.write(frame.data(), frame.size());
        if (!error.isNull())
            break;
        segment.frameSize = frame.size();
        newOffset += segment.newLength;
    }
    ZSTD_freeCCtx(cctx);
    // A patch made from bytes that changed meanwhile would fit neither version.
    for (const auto& [file, path] : { std::pair { &oldFile, &oldPath }, std::pair { &newFile, &newPath } }) {
        if (error.isNull() && (file->damaged() || !file->unchanged()))
            error = tr("%1 changed while it was read").arg(*path);
    }
    if (!error.isNull())
        return tr("cannot make the patch %1: %2").arg(patchPath, error);
    if (!plain) {
        header.resize(headerSize);
        for (const Segment& segment : segments) {
            appendLe64(header, segment.oldOffset);
            appendLe64(header, segment.oldLength);
            appendLe64(header, segment.newLength);
            appendLe64(header, segment.frameSize);
        }
        if (!(error = out.write(header.data(), header.size(), 0)).isNull())
            return error;
    }
    return out.finish();
}

QString ZstdPatch::apply(const QString& oldPath, const QString& patchPath, const QString& outPath,
                         QString* md5Hex, bool flush, const SegmentCheck& beforeSegment)
{
    FileMapping oldFile;
    FileMapping patch;
    QString error = oldFile.open(oldPath);
    if (error.isNull())
        error = patch.open(patchPath);
    if (!error.isNull())
        return error;
    std::vector<Segment> segments;
    quint64 frameOffset = 0;
    error = readSegments(patch, oldFile.size(), segments, frameOffset);
    if (!error.isNull())
        return tr("cannot apply %1: %2").arg(patchPath, error);

    OutputFile out(outPath);
    error = out.create(0600);
    if (!error.isNull())
        return error;
    SegmentApplier applier(oldFile, patch, segments, frameOffset, out, md5Hex != nullptr, beforeSegment);
    error = applier.run();
    // Whatever else went wrong, a file that changed meanwhile is the reason: its bytes were not the
    // ones the patch was made against, or no longer are. The output goes with the failure.
    if (oldFile.damaged() || !oldFile.unchanged())
        error = tr("%1 changed while the patch was applied").arg(oldPath);
    else if (patch.damaged() || !patch.unchanged())
        error = tr("%1 changed while the patch was applied").arg(patchPath);
    if (!error.isNull())
        return tr("cannot apply %1: %2").arg(patchPath, error);
    error = out.finish(flush);
    if (error.isNull() && md5Hex)
        *md5Hex = applier.md5Hex();
    return error;
}
