#include "fileops/durable/installedmode.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

unsigned InstalledMode::forInstalledPath(const QString& installedPath)
{
    return decide(installedPath, regularFileMode(installedPath), currentUmask());
}

unsigned InstalledMode::forNewFile(const QString& path, const QString& stagingPrefix)
{
    QString name = QFileInfo(path).fileName();
    if (name.startsWith(stagingPrefix))
        name = name.mid(stagingPrefix.size());
    return decide(name, -1, currentUmask());
}

unsigned InstalledMode::decide(const QString& fileName, int replacedMode, unsigned umask)
{
    unsigned mode = executableByName(fileName) ? 0755 : 0644;
    // Only the executable bits carry over: the old file's write or set-id bits are nobody's wish
    // for the new one, and its read bits are the release's to decide.
    if (replacedMode >= 0)
        mode |= unsigned(replacedMode) & 0111;
    // Whoever else could rewrite a program would run code as the user who updates.
    return mode & ~umask & 0755;
}

int InstalledMode::regularFileMode(const QString& path)
{
    struct stat info;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return int(info.st_mode & 07777);
}

bool InstalledMode::executableByName(const QString& fileName)
{
    const QFileInfo info(fileName);
    return executableFiles().contains(info.fileName()) || executableSuffixes().contains(info.completeSuffix());
}

const QStringList& InstalledMode::executableFiles()
{
    static const QStringList names { QStringLiteral("update"),
                                     QStringLiteral("cv3client_runscript.sh"),
                                     QStringLiteral("cv3client_linux_amd64"),
                                     QStringLiteral("cv3client_linux_x86") };
    return names;
}

const QStringList& InstalledMode::executableSuffixes()
{
    static const QStringList suffixes { QStringLiteral("so.4"), QStringLiteral("so") };
    return suffixes;
}

unsigned InstalledMode::currentUmask()
{
    // umask() only sets it, and setting it for a moment would widen the files other threads
    // create meanwhile.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            bool ok = false;
            const uint mask = line.startsWith("Umask:") ? line.mid(6).trimmed().toUInt(&ok, 8) : 0;
            if (ok)
                return mask & 0777;
        }
    }
    return 022;
}
