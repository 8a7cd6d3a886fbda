#ifndef TREESNAPSHOT_H
#define TREESNAPSHOT_H

#include <QMap>
#include <QString>

// The contents of a directory tree: relative path -> "dir" or the file's MD5 in hex. Two equal
// snapshots mean the tree is as it was, names and contents.
namespace TreeSnapshot {
QMap<QString, QString> of(const QString& root);
}

#endif
