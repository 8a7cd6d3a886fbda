#ifndef FILEREMOVAL_H
#define FILEREMOVAL_H

#include <QString>
#include <QtGlobal>

// Removes files from the GUI thread without making it wait while the kernel frees the file's pages
// and blocks: about 50 ms of processor time for 200 MB in the page cache, and on a disk mounted with
// online discard a wait for the device with every file that had blocks (15 to 30 ms measured here).
// The name goes at once; the last reference to the file, whose release does that work, is dropped
// on a thread of its own. Not the global pool: Qt's raster painting waits for a free thread of that
// pool, so a release held up by the disk would freeze the window's painting.
namespace FileRemoval {
// Files of at least this size are released in the background: every file with data.
constexpr qint64 backgroundFrom = 1;

// Like QFile::remove(path): true if the name was removed (errno says why not); a link is removed, not followed. When
// it returns, the name is gone; the file's space comes free shortly after.
bool remove(const QString& path, qint64 threshold = backgroundFrom);
// Waits until every file removed so far has been released.
void waitForReleases();
}

#endif
