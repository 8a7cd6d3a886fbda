/*
 * Prepares, in the test's own process, an empty file and an empty directory in a temporary
 * directory, along with lists of the Qt 6 library files and plug-in directories to cover.
 * childStep() turns these into a closure that a forked child runs before exec. The constructor
 * does all the gathering, and valid becomes true only when both lists are non-empty, so isValid()
 * is to be checked before the step is used. The closure holds its own copies of every path,
 * already encoded to bytes, so the child only issues system calls.
 */
#include "support/hiddenqt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>

#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

HiddenQt::HiddenQt()
{
    // Any early return leaves valid false.
    if (!emptyRoot.isValid())
        return;
    emptyFile = QFile::encodeName(emptyRoot.filePath(QStringLiteral("empty")));
    emptyDir = QFile::encodeName(emptyRoot.filePath(QStringLiteral("emptydir")));
    QFile file(QFile::decodeName(emptyFile));
    if (!file.open(QIODevice::WriteOnly) || !QDir().mkpath(QFile::decodeName(emptyDir)))
        return;
    // Every real file of a Qt 6 library: the names that link to them lead to an empty file then.
    const QDir libraryDir(QLibraryInfo::path(QLibraryInfo::LibrariesPath));
    for (const QFileInfo& info : libraryDir.entryInfoList({ QStringLiteral("libQt6*.so.*") }, QDir::Files)) {
        // Symbolic links are skipped: a bind mount over the file they resolve to covers every such
        // name at once.
        if (!info.isSymLink())
            libraries << QFile::encodeName(info.absoluteFilePath());
    }
    // The plug-ins, and the architecture-dependent tree they usually lie in.
    for (const QString& dir : { QLibraryInfo::path(QLibraryInfo::PluginsPath),
                                QLibraryInfo::path(QLibraryInfo::ArchDataPath) }) {
        if (QFileInfo(dir).isDir())
            directories << QFile::encodeName(QFileInfo(dir).absoluteFilePath());
    }
    valid = !libraries.isEmpty() && !directories.isEmpty();
}

QStringList HiddenQt::hiddenPaths() const
{
    QStringList paths;
    for (const QByteArray& path : libraries + directories)
        paths << QFile::decodeName(path);
    return paths;
}

// Only write() and _exit(): the forked child does not run the parent's exit handlers or flush its
// copied buffers. The negated casts silence unused-result warnings.
static void failInChild(const char* what, const QByteArray& path)
{
    (void)!::write(STDERR_FILENO, what, ::strlen(what));
    (void)!::write(STDERR_FILENO, path.constData(), size_t(path.size()));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(126);
}

std::function<void()> HiddenQt::childStep() const
{
    const QByteArray file = emptyFile;
    const QByteArray dir = emptyDir;
    const QList<QByteArray> files = libraries;
    const QList<QByteArray> dirs = directories;
    return [file, dir, files, dirs] {
        if (::unshare(CLONE_NEWNS) != 0)
            failInChild("cannot make a mount namespace: ", QByteArray());
        // Nothing mounted here may reach the machine's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failInChild("cannot make the mounts private: ", QByteArray("/"));
        for (const QByteArray& target : files) {
            if (::mount(file.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
                failInChild("cannot cover ", target);
        }
        for (const QByteArray& target : dirs) {
            if (::mount(dir.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
                failInChild("cannot cover ", target);
        }
    };
}
