#ifndef FILESYNC_H
#define FILESYNC_H

#include <QString>

class QFileDevice;

// Pushes written data and directory entries out of the page cache, so that an installed file and
// its name survive a power cut once a step has reported success.
namespace FileSync {
// Flushes Qt's buffer and the file's data to disk; the file stays open.
bool syncFile(QFileDevice& file);
// The same for a file or a directory given by path (a directory's entries: created, renamed,
// removed names).
bool syncPath(const QString& path);
}

#endif
