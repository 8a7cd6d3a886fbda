/*
 * Tells whether a name exists with lstat, never following a link.
 */
#include "fileops/durable/direntry.h"

#include <QFile>

#include <sys/stat.h>

namespace DirEntry {

bool exists(const QString& path)
{
    struct stat info;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

}
