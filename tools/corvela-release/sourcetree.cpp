/*
 * Lists every regular file under a directory as sorted, relative, "/"-separated paths, and fails
 * as a whole on the first problem. list() trims trailing slashes from the root and then calls
 * walk(). walk() recurses with the C directory functions, joining the fixed root to a growing
 * relative part, and appends each file to one shared list. The first error stops every level of
 * the recursion and leaves its reason in error. Sorting happens once, after the walk, because
 * readdir returns entries in no set order.
 */
#include "sourcetree.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Walks with the C library rather than QDirIterator, which skips an unreadable directory silently:
// a release that misses part of the client must not be published.
bool walk(const QByteArray& root, const QByteArray& relative, QStringList& paths, QString& error)
{
    // At the top level relative is empty, so the root itself is opened; root "out" with relative
    // "bin" gives "out/bin".
    const QByteArray dirPath = relative.isEmpty() ? root : root + '/' + relative;
    DIR* dir = ::opendir(dirPath.constData());
    if (!dir) {
        error = QStringLiteral("cannot read directory %1: %2").arg(QFile::decodeName(dirPath), systemError());
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared just before the
        // call, tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                error = QStringLiteral("cannot read directory %1: %2").arg(QFile::decodeName(dirPath), systemError());
                ok = false;
            }
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray childRelative = relative.isEmpty() ? name : relative + '/' + name;
        const QByteArray childPath = root + '/' + childRelative;
        const QString shown = QFile::decodeName(childRelative);
        // Decoding and encoding again gives back the same bytes only when the name converts
        // without loss in the local file name encoding; any other name stops the walk.
        if (QFile::encodeName(shown) != childRelative) {
            error = QStringLiteral("file name is not valid UTF-8: %1").arg(shown);
            ok = false;
            break;
        }
        struct stat link;
        struct stat target;
        // lstat tells whether the entry itself is a link, and stat tells what it points to; a
        // dangling link fails stat and ends the walk.
        if (::lstat(childPath.constData(), &link) != 0 || ::stat(childPath.constData(), &target) != 0) {
            error = QStringLiteral("cannot read %1: %2").arg(QFile::decodeName(childPath), systemError());
            ok = false;
            break;
        }
        // The target's mode decides, so a link to a file is listed as a file, while a link to a
        // directory is refused.
        if (S_ISDIR(target.st_mode)) {
            if (S_ISLNK(link.st_mode)) {
                error = QStringLiteral("symbolic link to a directory is not supported: %1").arg(shown);
                ok = false;
                break;
            }
            // error already holds the reason from the deeper level; this level only stops and
            // passes false up.
            if (!walk(root, childRelative, paths, error)) {
                ok = false;
                break;
            }
        } else if (S_ISREG(target.st_mode)) {
            paths.append(shown);
        } else {
            error = QStringLiteral("not a regular file: %1").arg(shown);
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

}

bool SourceTree::list(const QString& root, QStringList& paths, QString& error)
{
    paths.clear();
    QByteArray top = QFile::encodeName(root);
    // Trailing slashes are dropped so children join as "root/name": "out//" becomes "out", and the
    // size check keeps "/" itself.
    while (top.size() > 1 && top.endsWith('/'))
        top.chop(1);
    if (!walk(top, QByteArray(), paths, error))
        return false;
    paths.sort();
    return true;
}
