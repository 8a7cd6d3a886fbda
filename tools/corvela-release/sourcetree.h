#ifndef SOURCETREE_H
#define SOURCETREE_H

#include <QString>
#include <QStringList>

// The files of a client build: every regular file below a directory (symbolic links to files
// count as the files they point to; empty directories carry nothing the updater could install).
namespace SourceTree {
// Relative "/"-separated paths, sorted. False, with a reason in error, when the tree cannot be
// read completely or holds a name that cannot be named in a product ini.
bool list(const QString& root, QStringList& paths, QString& error);
}

#endif
