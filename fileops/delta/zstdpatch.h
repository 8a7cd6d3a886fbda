#ifndef ZSTDPATCH_H
#define ZSTDPATCH_H

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <functional>

// Binary patches between two versions of a file, made and applied with Zstandard's patch mode: the
// old file is the prefix ("dictionary") that the new file's frames copy from, with long-distance
// matching. The old file is mapped read-only, so its pages are shared page cache and never
// private memory (FileMapping: should it shrink meanwhile, the missing pages read as zeros instead
// of ending the process, and applying fails, as it does when the old file was replaced, resized or
// written while the patch was applied). Applying decompresses up to three segments at once on threads of its own, each
// in a buffer of its own: at most three segments of the new file are in memory.
//
// A new file of at most one segment whose old file is at most three segments long gives a plain
// Zstandard frame with the whole old file as prefix (what "zstd --patch-from" reads too). Anything
// larger is cut into segments of the new file, each compressed as a frame of its own against the
// matching region of the old file: the same relative position, widened by one segment on either
// side, so that a shift of up to a segment still finds its match. Such a patch starts with a
// Zstandard skippable frame that lists the segments (all numbers little-endian):
//   u32 0x184D2A50, u32 8 + 32 * count     skippable frame header
//   "CVD1", u32 count
//   count times: u64 oldOffset, u64 oldLength, u64 newLength, u64 frameSize
// followed by the count frames in order. Every frame carries its content size and a checksum, so
// a damaged patch, or one applied to another old file, mostly fails instead of giving wrong bytes;
// callers still check the result's MD5.
//
// Both functions return a null string on success, else a translated reason. The output file is
// created, never replaced (NewFile), flushed to disk before success (unless told otherwise) and
// removed on any failure.
// Safe to call from several threads at once.
class ZstdPatch
{
    Q_DECLARE_TR_FUNCTIONS(ZstdPatch)
public:
    // Most bytes of the new file one frame holds, and so about the memory each applying thread needs.
    static constexpr quint64 maxSegmentSize = 16 * 1024 * 1024;

    static QString make(const QString& oldPath, const QString& newPath, const QString& patchPath);
    // The same with segments of segmentSize bytes (1 to maxSegmentSize), so that tests can make
    // patches of many segments from small files.
    static QString make(const QString& oldPath, const QString& newPath, const QString& patchPath,
                        quint64 segmentSize);
    // Asked before each segment is applied, with its index, on the thread that applies it (several
    // at once): false stops applying, which then fails. Lets a cancel end a large file early.
    using SegmentCheck = std::function<bool(quint64 segment)>;

    // Writes outPath (created with mode 0600) from the old file and the patch. With md5Hex, also
    // gives the result's MD5 (lower-case hex), taken as it is written: no second read of the
    // file. flush false: the result is scratch (its user checks it again), not flushed to disk.
    static QString apply(const QString& oldPath, const QString& patchPath, const QString& outPath,
                         QString* md5Hex = nullptr, bool flush = true,
                         const SegmentCheck& beforeSegment = SegmentCheck());
};

#endif
