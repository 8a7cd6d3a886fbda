#ifndef FILERENAME_H
#define FILERENAME_H

#include <QString>

// Renames in the installation that never replace a name that is taken, checked by the kernel in
// the rename itself. QFile::rename looks first and renames after; a name that appears in between
// (a link planted by someone who can write to the directory) makes it copy the file's contents
// through that name and delete the original.
namespace FileRename {
// True if from now has the name to. Fails, changing nothing, when to exists (also as a dangling
// link) or from does not. A link is renamed, not followed.
bool renameNoReplace(const QString& from, const QString& to);
// Whether a and b are two names of one file, links not followed: what renameNoReplace() leaves
// when it falls back to link and unlink and is cut short between the two.
bool sameFile(const QString& a, const QString& b);
// Renames from to to in one step, replacing a file that to names. Only where nobody else can
// write: a directory of the updater's own, such as its temporary directory.
bool replace(const QString& from, const QString& to);
// Makes a and b trade places in one step: at every moment each name holds one whole file. False,
// changing nothing, when either is missing or the file system cannot do it.
bool exchange(const QString& a, const QString& b);
// After a failed exchange(): whether the file system lacks the operation, rather than the call
// failing for another reason.
bool exchangeUnsupported(int error);
}

#endif
