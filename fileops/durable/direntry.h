#ifndef DIRENTRY_H
#define DIRENTRY_H

#include <QString>

// What a directory holds under a name, asked without following a link: a dangling link is a name
// that is taken, which QFileInfo::exists() does not see.
namespace DirEntry {
// Whether the name exists, as anything: a file, a directory, a link (also a dangling one).
bool exists(const QString& path);
}

#endif
