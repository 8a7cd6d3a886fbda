#ifndef FILESYNC_H
#define FILESYNC_H

#include <QString>
#include <QtGlobal>

class QFileDevice;

// Pushes written data and directory entries out of the page cache, so that an installed file and
// its name survive a power cut once a step has reported success. Every flush of the updater goes
// through syncDescriptor(): what is flushed, and where, is answered here.
namespace FileSync {
// The call that flushes a descriptor: fsync(2). A benchmark puts its own in to count the flushes,
// time them or leave them out; null puts fsync back. Set it before any flush is under way.
using FlushCall = int (*)(int fd);
void setFlushCall(FlushCall call);

// Flushes an open descriptor's data to disk, again when a signal interrupts it.
bool syncDescriptor(int fd);
// Starts writing back the given range (length 0: to the end) of an open descriptor without waiting.
bool startWriteback(int fd, qint64 offset, qint64 length);
// Flushes Qt's buffer and the file's data to disk; the file stays open.
bool syncFile(QFileDevice& file);
// Starts writing back the given range of an open file without waiting for it, so that a large
// file is mostly on disk by the time syncFile() is called. Flushes Qt's buffer first.
bool startWriteback(QFileDevice& file, qint64 offset, qint64 length);
// The same as syncFile() for a file or a directory given by path (a directory's entries: created, renamed,
// removed names). Each function leaves errno as the failing call set it.
bool syncPath(const QString& path);
}

#endif
